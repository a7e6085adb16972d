// The form of the key's credential in the real Credential Manager.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "backend.h"
#include "keys/credential_manager_store.h"
#include "keys/master_key.h"

namespace kavri::testing {

std::wstring credential_target(const std::string& service);

namespace {

TEST(CredentialManagerStore, KeepsTheTextAsAGenericCredentialOfThisMachine) {
  std::unique_ptr<CredentialStore> store = make_credential_manager_store();
  const std::string service = unique_service_name();
  const std::string text(44, 'A');
  ASSERT_FALSE(store->set_text(service, kMasterKeyAccount, text));

  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(CredReadW(credential_target(service).c_str(), CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(std::wstring(credential->TargetName),
            std::wstring(service.begin(), service.end()) + L"/canonical-master-key-v1");
  EXPECT_EQ(std::wstring(credential->UserName), L"canonical-master-key-v1");
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // The characters alone, without a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize),
            text);
  CredFree(credential);

  auto read = store->get_text(service, kMasterKeyAccount);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), text);
  EXPECT_FALSE(store->delete_entry(service, kMasterKeyAccount));
}

TEST(CredentialManagerStore, AMissingCredentialIsNoEntryForReadingAndRemoving) {
  std::unique_ptr<CredentialStore> store = make_credential_manager_store();
  const std::string service = unique_service_name();
  auto read = store->get_text(service, kMasterKeyAccount);
  ASSERT_TRUE(std::holds_alternative<CredentialStoreError>(read));
  EXPECT_EQ(std::get<CredentialStoreError>(read).text(), "No matching entry found in secure storage");
  std::optional<CredentialStoreError> removed = store->delete_entry(service, kMasterKeyAccount);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->kind, CredentialStoreErrorKind::NoEntry);
}

}  // namespace
}  // namespace kavri::testing
