// Direct access to the Secret Service's default collection, through libsecret
// linked into the test, for planting and inspecting items.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kavri::testing {

struct SecretServiceItem {
  std::map<std::string, std::string> attributes;
  std::string label;
  std::string data;  // raw bytes
};

// Every item in a collection, named by its alias, whose "service" attribute is `service`.
std::vector<SecretServiceItem> items_of_service(const std::string& service, const char* collection = "default");

// Adds an item with exactly these attributes and raw data to a collection, named by its alias.
void plant_item(const std::map<std::string, std::string>& attributes, const std::string& data,
                const char* collection = "default");

// Locks the default collection; false when that fails.
bool lock_default_collection();

// Unlocks gnome-keyring's default collection with its password, as its own
// unlock prompt would; false when that fails.
bool unlock_default_collection(const std::string& password);

}  // namespace kavri::testing
