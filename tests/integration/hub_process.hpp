#pragma once
// The built hub as a child process of a test: a copy in <tmp>/bin, started as "bin/velmora" from
// <tmp>, with its store reachable from outside.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace velmora {

class HubProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::copy_file(velmora::testing::BinaryPath("velmora"), dir_.file("bin/velmora"));
  }
  std::string Bin(const std::string& name) const { return dir_.file("bin/" + name); }
  std::string Log() const { return velmora::testing::ReadFile(Bin("velmora.log")); }

  std::unique_ptr<velmora::testing::Process> Start() {
    return std::make_unique<velmora::testing::Process>(std::vector<std::string>{"bin/velmora"},
                                                       dir_.path(), dir_.file("stdout.txt"));
  }

  // Runs SQL on the hub's store from outside.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Bin("devices.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  // First start: lets the hub create and migrate its store, then stops it. (Whether the default
  // port was free for it does not matter.)
  void CreateStore() {
    auto p = Start();
    ASSERT_TRUE(velmora::testing::WaitUntil(
        [&] { return Log().find("Velmora controller started") != std::string::npos; },
        std::chrono::seconds(20)))
        << Log();
    p->Kill();
  }

  velmora::testing::TempDir dir_;
};

}  // namespace velmora
