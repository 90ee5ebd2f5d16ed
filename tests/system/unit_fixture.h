// The shared fixture of the system tests: starts the real `unit` program
// on a fresh data directory with a port offset and an admin password file,
// waits until it reports that it runs, and stops it. Its output (the debug
// console on standard output) is kept in the data directory and printed
// when a test fails.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class unit_process {
 public:
  std::string data_dir;
  std::string log_path;
  pid_t pid = -1;
  int port_offset = 0;

  // Starts the unit; extra arguments are appended to its command line.
  // preset: a folder whose contents are copied into the data directory
  // before the start (disk images, settings).
  bool start(const std::vector<std::string> &extra = {}, const std::string &preset = "") {
    char tmpl[] = "/tmp/unit-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    data_dir = tmpl;
    if (!preset.empty() &&
        std::system(("mkdir -p '" + data_dir + "/data' && cp -r '" + preset + "/.' '" + data_dir +
                     "/data/'").c_str()) != 0)
      return false;
    log_path = data_dir + "/console.log";
    port_offset = 20000 + int(getpid() % 2000) * 10;
    std::string pw = data_dir + "/admin-password";
    std::ofstream(pw) << "test-admin-password\n";
    std::vector<std::string> args = {UNIT_BINARY,  "--data",    data_dir + "/data",
                                     "--port-offset", std::to_string(port_offset),
                                     "--admin-password-file", pw, "--console", "stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      FILE *out = freopen(log_path.c_str(), "w", stdout);
      (void)out;
      dup2(1, 2);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return true;
  }

  std::string output() const {
    std::ifstream f(log_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Waits (bounded) until the output holds text.
  bool wait_for(const std::string &text, int max_ms = 10000) const {
    for (int i = 0; i < max_ms / 20; i++) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool wait_running(int max_ms = 10000) const { return wait_for("MAIN: unit running", max_ms); }

  // Sends sig and waits (bounded) for the exit; returns the exit status,
  // or -1 when the unit did not exit (it is then killed).
  int stop(int sig = SIGTERM, int max_ms = 10000) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    for (int i = 0; i < max_ms / 10; i++) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }

  ~unit_process() {
    if (pid > 0) stop(SIGKILL);
    if (!data_dir.empty()) {
      if (testing::Test::HasFailure())
        fprintf(stderr, "---- unit output (%s) ----\n%s\n", log_path.c_str(), output().c_str());
      else
        std::system(("rm -rf '" + data_dir + "'").c_str());
    }
  }
};
