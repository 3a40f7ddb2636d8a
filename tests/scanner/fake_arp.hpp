#pragma once
// A stand-in for the arp program: a script that prints canned output and exits with a chosen
// code, recording its arguments, each run, the descriptors it was given and its process id. It
// can wait for the test's go-ahead, or hang with a child of its own.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.hpp"

namespace velmora::scanner {

class FakeArp {
 public:
  FakeArp() {
    const std::string d = dir_.path();
    std::ofstream script(program());
    script << "#!/bin/sh\n"
           << "d='" << d << "'\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
           << "echo run >> \"$d/runs\"\n"
           // The listing's own directory handle is the 3.
           << "echo $(ls /proc/self/fd) > \"$d/fds\"\n"
           << "echo $$ > \"$d/pid\"\n"
           << "if [ -e \"$d/hang\" ]; then sleep 30 & echo $! > \"$d/grandchild\"; wait; fi\n"
           << "if [ -e \"$d/gate\" ]; then while [ ! -e \"$d/go\" ]; do sleep 0.01; done; fi\n"
           << "cat \"$d/out\"\n"
           << "exit $(cat \"$d/code\")\n";
    script.close();
    ::chmod(program().c_str(), 0755);
    Set("", 0);
  }

  // Next runs print `output` and exit with `code`.
  void Set(const std::string& output, int code = 0) {
    std::ofstream(dir_.file("out"), std::ios::binary) << output;
    std::ofstream(dir_.file("code")) << code << "\n";
  }
  // Runs wait for Release() before they print.
  void Hold() { std::ofstream(dir_.file("gate")) << "\n"; }
  void Release() { std::ofstream(dir_.file("go")) << "\n"; }
  // Runs start `sleep 30` and wait for it.
  void Hang() { std::ofstream(dir_.file("hang")) << "\n"; }

  [[nodiscard]] std::string program() const { return dir_.file("arp"); }
  [[nodiscard]] std::string args() const { return Read("args"); }
  [[nodiscard]] std::string fds() const { return Read("fds"); }
  [[nodiscard]] int runs() const {
    std::istringstream in(Read("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Process ids of the last run and of the child it left behind (0 when none).
  [[nodiscard]] int pid() const { return Number("pid"); }
  [[nodiscard]] int grandchild() const { return Number("grandchild"); }
  [[nodiscard]] std::string dir() const { return dir_.path(); }

 private:
  [[nodiscard]] std::string Read(const std::string& name) const {
    std::ifstream in(dir_.file(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  [[nodiscard]] int Number(const std::string& name) const {
    int n = 0;
    std::istringstream(Read(name)) >> n;
    return n;
  }

  testing::TempDir dir_;
};

}  // namespace velmora::scanner
