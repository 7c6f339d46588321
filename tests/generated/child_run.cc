// The parent forks and executes the program at once (the parent may run threads; between fork
// and exec only async-signal-safe calls are made); the child prints "@netgen at <road>" before
// each step, "@netgen failed ..." for each failure as it is met and "@netgen verdict ..." at the
// end.
#include "generated/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glog/logging.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string_view>
#include <vector>

namespace nyra::netgen {
namespace {

// Runs one network in a separate process and turns what that process prints, or the way it ends,
// into a Verdict. RunInChild writes the recipe to a scratch folder, starts the program on it,
// collects its standard output through a pipe until end of file or the deadline, and then parses
// the collected lines. Standard error goes to a file that is read only when no verdict arrived in
// time. ChildMain is the writing side: both share this prefix and the tab-separated field order,
// so a change to one needs the same change in the other.
constexpr const char* kPrefix = "@netgen ";

// Newlines end a protocol line and tabs separate its fields, so free text must lose both: a detail
// of "a\tb" would otherwise be read back as two fields.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  return text;
}

const char* KindName(Verdict::Kind kind) {
  switch (kind) {
    case Verdict::Kind::kPass:
      return "pass";
    case Verdict::Kind::kRefused:
      return "refused";
    case Verdict::Kind::kFail:
      return "fail";
  }
  return "fail";
}

// The fields between separators, the empty ones too.
std::vector<std::string> Split(const std::string& text, char sep) {
  // Starting with one empty part keeps empty fields at both ends: "verdict\tpass\t\t\t" gives five
  // fields, the fewest the parser in RunInChild accepts.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// The line of the child's error output that says why it ended: glog's fatal line, the
// terminate handler's "what()", a sanitizer's summary, else the last line.
std::string EndReason(const std::filesystem::path& stderr_file) {
  std::ifstream in(stderr_file);
  std::string line, last, reason;
  // glog's fatal line: "F20261229 10:00:00.000000 42 file.cc:7] <message>".
  static const std::regex kFatal(R"(^F\d{4}(\d{4})? [0-9:.]+ +\d+ [^\]]*\] (.*)$)");
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    last = line;
    std::smatch m;
    // Group 2 is the message after "] "; group 1 only admits dates with or without a year. A later
    // match replaces an earlier reason, while "terminate called" counts only if nothing better
    // came before it.
    if (std::regex_match(line, m, kFatal)) {
      reason = m[2];
    } else if (line.find("what():") != std::string::npos ||
               line.find("SUMMARY:") != std::string::npos) {
      reason = line.substr(line.find(':') + 1);
      if (line.find("what():") != std::string::npos) reason = line.substr(line.find("what():") + 8);
    } else if (reason.empty() && line.find("terminate called") != std::string::npos) {
      reason = line;
    }
  }
  std::string why = reason.empty() ? last : reason;
  // For an empty or all-blank text the search gives npos, and the erase then clears the whole
  // string.
  why.erase(0, why.find_first_not_of(' '));
  return why;
}

std::string SignalName(int sig) {
  const char* name = sigabbrev_np(sig);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

}  // namespace

Verdict RunInChild(const NetRecipe& recipe, const ChildOptions& options) {
  // mkdtemp writes the folder's name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/nyra-netgen-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return {Verdict::Kind::kFail, "", "no scratch folder", std::strerror(errno), {}};
  }
  const std::filesystem::path dir = pattern;
  const std::filesystem::path net_file = dir / "network.net";
  const std::filesystem::path err_file = dir / "stderr.txt";
  {
    // The inner block closes the stream, which puts the whole recipe on disk before the child
    // opens it.
    std::ofstream out(net_file);
    out << ToText(recipe);
  }
  const std::string program = options.program.string();
  const std::string threads = std::to_string(options.threads);
  const std::string net = net_file.string();
  const std::string dir_text = dir.string();
  const std::string err = err_file.string();
  std::vector<const char*> argv = {
      program.c_str(),           "--child", net.c_str(), "--threads", threads.c_str(), "--road",
      options.only_road.c_str(), nullptr};
  // Built before the fork: the child only executes.
  std::vector<std::string> names;
  // The name keeps its '=', so "ONEDNN_MAX_CPU_ISA=" replaces exactly that variable and not one
  // whose name merely begins the same way.
  for (const std::string& entry : options.environment)
    names.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<const char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& name : names) replaced = replaced || entry.rfind(name, 0) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& entry : options.environment) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  int fds[2];
  // Close-on-exec drops both pipe ends in the executed program; the copy dup2 puts on its standard
  // output does not inherit the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(dir);
    return {Verdict::Kind::kFail, "", "no pipe", std::strerror(errno), {}};
  }
  const bool limit_memory = options.memory_limit_bytes > 0 && kChildMemoryLimitApplies;
  const rlimit memory_limit{static_cast<rlim_t>(options.memory_limit_bytes),
                            static_cast<rlim_t>(options.memory_limit_bytes)};
  const pid_t pid = fork();
  if (pid == 0) {
    // A failed setup step leaves through _exit, which runs no exit handlers and flushes no buffers
    // copied from the parent; it shows up as "exit 127".
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(dir_text.c_str()) != 0 || err_fd < 0) _exit(127);
    if (limit_memory && setrlimit(RLIMIT_AS, &memory_limit) != 0) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    execve(program.c_str(), const_cast<char* const*>(argv.data()),
           const_cast<char* const*>(envp.data()));
    _exit(127);
  }
  // The parent's own write end must go, or the read below would never see end of file.
  close(fds[1]);
  std::string out;
  bool hung = false;
  // The deadline covers the whole run, so a child that keeps printing is stopped as well.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within int; a timeout or an
    // interrupted poll goes round again and recomputes the time left.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  std::string at;
  Verdict verdict;
  bool have_verdict = false;
  // The failures the child met before it ended, in order.
  std::vector<Verdict> met;
  // The last "at" line wins, so after the loop `at` names the step the child had reached.
  for (const std::string& line : Split(out, '\n')) {
    if (line.rfind(kPrefix, 0) != 0) continue;
    const std::string rest = line.substr(std::strlen(kPrefix));
    if (rest.rfind("at ", 0) == 0) {
      at = rest.substr(3);
      continue;
    }
    const bool final = rest.rfind("verdict\t", 0) == 0;
    if (!final && rest.rfind("failed\t", 0) != 0) continue;
    const std::vector<std::string> f = Split(rest, '\t');
    // Skips a line cut off before its fifth field, as when the child is stopped while writing.
    if (f.size() < 5) continue;
    Verdict v;
    v.kind = f[1] == "pass"      ? Verdict::Kind::kPass
             : f[1] == "refused" ? Verdict::Kind::kRefused
                                 : Verdict::Kind::kFail;
    v.road = f[2];
    v.failure_class = f[3];
    v.detail = f[4];
    v.also_failed.assign(f.begin() + 5, f.end());
    if (!final) {
      met.push_back(v);
      continue;
    }
    verdict = v;
    have_verdict = true;
  }
  // The road is the part of the step before its first " compile" or " run".
  std::string road = at;
  // "bf16 AXOM180R0003 run SimulatorBf16" becomes "bf16 AXOM180R0003"; a step with neither word,
  // such as "calibration", is the road as it stands.
  for (const char* step : {" compile", " run"}) {
    const std::size_t cut = road.find(step);
    if (cut != std::string::npos) road = road.substr(0, cut);
  }
  // A hang comes first: a child that printed its verdict but did not finish in time still counts
  // as hung.
  if (hung) {
    verdict = {Verdict::Kind::kFail,
               road,
               "hang at " + (at.empty() ? "start" : at),
               "still running after " + std::to_string(options.timeout_seconds) + " s",
               {}};
  } else if (!have_verdict) {
    const std::string reason = OneLine(EndReason(err_file));
    const std::string how = WIFSIGNALED(status) ? SignalName(WTERMSIG(status))
                                                : "exit " + std::to_string(WEXITSTATUS(status));
    // The class takes the normalized reason, in which "(1 vs. 2)" reads "(# vs. #)", so that runs
    // differing only in such numbers share a class; the detail keeps the raw text.
    verdict = {Verdict::Kind::kFail,
               road,
               "process end (" + how + ") at " + at + ": " + Normalized(reason),
               reason,
               {}};
  }
  // A hang or a process end after failures keeps the first failure as the network's.
  if ((hung || !have_verdict) && !met.empty()) {
    // Taken before `verdict` is overwritten. With failures A and B and then an abort, the result
    // is A, with B and the abort in also_failed.
    const std::string end = verdict.road + ": " + verdict.failure_class;
    verdict = met.front();
    for (std::size_t i = 1; i < met.size(); ++i) {
      verdict.also_failed.push_back(met[i].road + ": " + met[i].failure_class);
    }
    verdict.also_failed.push_back(end);
  }
  // Must stay after EndReason, which reads the error file in this folder.
  std::filesystem::remove_all(dir);
  return verdict;
}

int ChildMain(const std::string& network_file, const std::string& only_road, int threads) {
  // Sends glog's messages to standard error, where EndReason looks for the fatal line; the level
  // leaves out information and warnings.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_ERROR;
  const auto line = [](const char* what, const Verdict& v) {
    std::cout << kPrefix << what << "\t" << KindName(v.kind) << "\t" << OneLine(v.road) << "\t"
              << OneLine(v.failure_class) << "\t" << OneLine(v.detail);
    for (const std::string& also : v.also_failed) std::cout << "\t" << OneLine(also);
    // Standard output is a pipe here, so without the flush an abort or a kill would lose the
    // buffered lines that tell the parent how far the child got.
    std::cout << "\n" << std::flush;
  };
  const auto report = [&](const Verdict& v) { line("verdict", v); };
  try {
    std::ifstream in(network_file);
    std::stringstream text;
    text << in.rdbuf();
    const NetRecipe recipe = FromText(text.str());
    OracleOptions options;
    options.only_road = only_road;
    options.threads = threads;
    options.at = [](const std::string& road) {
      std::cout << kPrefix << "at " << OneLine(road) << "\n" << std::flush;
    };
    options.failed = [&](const Verdict& v) { line("failed", v); };
    report(RunRoads(recipe, options));
  } catch (const std::exception& e) {
    report({Verdict::Kind::kFail,
            "",
            "the roads threw outside a step: " + Normalized(e.what()),
            e.what(),
            {}});
  }
  // Zero even for a failing network: the outcome travels in the verdict line, and the parent looks
  // at the exit status only when that line is missing.
  return 0;
}

}  // namespace nyra::netgen
