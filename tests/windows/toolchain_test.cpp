// What the Windows programs need of their toolchain, checked under wine:
// threads, the cross-built OpenSSL, yaml-cpp and {fmt}, and UTF-16 paths.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <windows.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(WindowsToolchain, ThreadsRun) {
  std::atomic<int> n{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&n] { n.fetch_add(1); });
  // The joins make all four increments visible to the load below. A thread object destroyed while
  // still joinable would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.load(), 4);
}

TEST(WindowsToolchain, OpenSslDigestsAndMakesATls12Context) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two digits per byte keep leading zeros: the sixth byte, 0x01, must print as "01". SHA-256
  // gives 32 bytes, hence 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  // The published SHA-256 test value for "abc".
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
  SSL_CTX_free(ctx);
}

TEST(WindowsToolchain, YamlReadsAMapping) {
  const YAML::Node n = YAML::Load("version: 1\nhandlers: [a, b]\n");
  EXPECT_EQ(n["version"].as<int>(), 1);
  EXPECT_EQ(n["handlers"].size(), 2u);
}

TEST(WindowsToolchain, WideFileNamesKeepTheirCharacters) {
  wchar_t dir[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
  // The accented letter lies outside ASCII, and the process id keeps programs running at the same
  // time apart.
  const std::wstring path = std::wstring(dir) + L"tarvo-caf\u00e9-" + std::to_wstring(GetCurrentProcessId());
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Opened without sharing, so the handle must be closed before DeleteFileW can succeed.
  CloseHandle(h);
  WIN32_FIND_DATAW found;
  HANDLE f = FindFirstFileW(path.c_str(), &found);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  // The search returns the stored name without its directory, so it is compared with the part
  // after the last backslash. A replaced character would show here.
  EXPECT_EQ(std::wstring(found.cFileName), path.substr(path.rfind(L'\\') + 1));
  EXPECT_TRUE(DeleteFileW(path.c_str()));
}

}  // namespace
