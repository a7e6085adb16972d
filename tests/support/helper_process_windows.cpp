// Starting the helper on Windows: CreateProcessW with the standard handles
// given, the input fed on a thread of its own while standard output is read,
// so that no pipe fills up. Standard error goes to a temporary file, read once
// the child has ended: under Wine, the first program of a session that opens a
// window station starts the desktop process (explorer.exe) with that
// program's standard error, which it keeps for as long as this test runs, so
// a pipe there would never reach its end. The child gets no console
// (DETACHED_PROCESS): a stream left closed stays closed instead of becoming
// the console's.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "helper_process.h"
#include "platform/owned_handle.h"
#include "platform/windows_text.h"

namespace kavri::testing {
namespace {

// A pipe whose `child_end` (the reading end for the child's input, the
// writing end for its outputs) is inherited and whose other end is not.
struct Pipe {
  OwnedHandle read, write;
  explicit Pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read.out(), write.out(), &inherited, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(child_reads ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0);
  }
};

// Everything `from` gives until its end.
void drain(HANDLE from, std::string& into) {
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(from, buffer, sizeof buffer, &read, nullptr) && read > 0) into.append(buffer, read);
}

// An inherited handle to a new temporary file, removed once every handle to
// it is closed. Whatever the child writes is read back from the start.
struct CapturedFile {
  OwnedHandle file;
  CapturedFile() {
    wchar_t directory[MAX_PATH + 1], name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, directory) == 0 || GetTempFileNameW(directory, L"kvr", 0, name) == 0) {
      throw std::runtime_error("no temporary file name");
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *file.out() =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file.get() == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create a temporary file");
  }
  std::string contents() {
    std::string text;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) throw std::runtime_error("cannot rewind");
    drain(file.get(), text);
    return text;
  }
};

std::wstring wide(const std::string& text) {
  std::optional<std::wstring> converted = to_utf16(text);
  if (!converted) throw std::runtime_error("not UTF-8: " + text);
  return *converted;
}

// One argument as the C runtime's parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// This process's environment with the options' changes, as a block of
// NAME=value strings. Names compare without regard to case, as Windows does.
std::wstring environment_block(const ProcessOptions& options) {
  auto less = [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; };
  std::map<std::wstring, std::wstring, decltype(less)> merged(less);
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring text(entry);
    std::size_t eq = text.find(L'=', 1);  // names such as "=C:" begin with '='
    if (eq != std::wstring::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.environment) {
    if (value) {
      merged[wide(name)] = wide(*value);
    } else {
      merged.erase(wide(name));
    }
  }
  std::wstring block;
  for (const auto& [name, value] : merged) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::string& input, const ProcessOptions& options) {
  Pipe in(true), out(false);
  CapturedFile err;
  OwnedHandle stdin_file;
  if (!options.stdin_path.empty()) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *stdin_file.out() = CreateFileW(wide(options.stdin_path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (stdin_file.get() == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + options.stdin_path);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = options.close_stdin ? nullptr : !options.stdin_path.empty() ? stdin_file.get() : in.read.get();
  startup.hStdOutput = options.close_stdout ? nullptr : out.write.get();
  startup.hStdError = err.file.get();

  std::wstring command;
  std::vector<std::string> words = options.wrapper;
  words.push_back(program);
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  for (const std::string& word : words) command += (command.empty() ? L"" : L" ") + quoted(wide(word));
  std::wstring environment = environment_block(options);

  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                      environment.data(), nullptr, &startup, &process)) {
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
  }
  OwnedHandle child(process.hProcess);
  CloseHandle(process.hThread);
  in.read.reset();
  out.write.reset();
  stdin_file.reset();
  if (options.stdout_reader_gone) out.read.reset();

  ProcessResult result;
  std::thread feeder([&] {
    if (!options.close_stdin && options.stdin_path.empty()) {
      std::size_t written = 0;
      DWORD wrote = 0;
      while (written < input.size() && WriteFile(in.write.get(), input.data() + written,
                                                 static_cast<DWORD>(input.size() - written), &wrote, nullptr)) {
        written += wrote;
      }
    }
    in.write.reset();
  });
  if (out.read.get() != nullptr) drain(out.read.get(), result.out);
  feeder.join();

  WaitForSingleObject(child.get(), INFINITE);
  result.err = err.contents();
  DWORD code = 0;
  if (GetExitCodeProcess(child.get(), &code)) result.exit_status = static_cast<int>(code);
  return result;
}

// There is no deadline tool here: the tests that need one are POSIX's.
std::vector<std::string> deadline_wrapper(int, std::size_t) { return {}; }

}  // namespace kavri::testing
