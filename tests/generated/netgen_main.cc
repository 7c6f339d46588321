// nyra_netgen: random valid networks through every road, each in a child process.
//   nyra_netgen COUNT SEED [--jobs J] [--threads T] [--timeout S] [--out DIR] [--shrink N]
//       runs the networks of seeds SEED .. SEED + COUNT - 1, prints one line per failure with
//       its shrunk reproducer (a file in DIR, "netgen-failures" by default; --shrink 0 keeps
//       the network as drawn) and one line per other road that failed on it too, counts each class
//       of failure and of refusal (a road's first refusal text, numbers and names taken out) and
//       ends with "N passed, M failed"; the exit code is 1 when one failed. J networks run at once,
//       each interpreter on T threads. With
//       --small the networks are drawn within the limits of the test suite's seed set; with
//       --blocks a transformer network is now and then a full-size encoder block instead; with
//       --settings each network is compiled with a compiler configuration drawn for it (its
//       reproducer keeps it).
//   nyra_netgen --replay FILE...   runs network files (reproducers) the same way.
//   nyra_netgen --print SEED [--small|--blocks|--settings]...   prints the network of SEED.
//   nyra_netgen --child FILE --threads T --road R   the child's side (used by the above).
#include <glog/logging.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "generated/child_run.h"
#include "generated/net_generator.h"
#include "generated/net_recipe.h"
#include "generated/oracle.h"
#include "generated/shrinker.h"

namespace {

using nyra::netgen::ChildOptions;
using nyra::netgen::NetRecipe;
using nyra::netgen::Verdict;

struct Options {
  long long count = 0;
  long long seed = 0;
  int jobs = 2;
  int threads = 2;
  int timeout = 900;
  int shrink_budget = 60;
  std::filesystem::path out = "netgen-failures";
  std::vector<std::string> replay;
  nyra::netgen::GeneratorLimits limits;
};

int Usage() {
  std::cerr << "usage: nyra_netgen COUNT SEED [--jobs J] [--threads T] [--timeout S] [--out DIR] "
               "[--shrink N] [--small] [--blocks] [--settings]\n       nyra_netgen --replay "
               "FILE...\n       "
               "nyra_netgen --print "
               "SEED\n";
  return 2;
}

std::filesystem::path SelfPath() { return std::filesystem::read_symlink("/proc/self/exe"); }

// One network to run: drawn from a seed or read from a file.
struct Job {
  std::string name;
  NetRecipe recipe;
};

struct Tally {
  std::mutex mutex;
  long long passed = 0, refused = 0, failed = 0;
  std::map<std::string, long long> classes;
  // The first refusal of each refused network, normalised as failures are: a plain network
  // that a road refuses shows here.
  std::map<std::string, long long> refusals;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void RunJob(const Job& job, const Options& options, Tally& tally) {
  ChildOptions child{SelfPath(), options.timeout, "", options.threads};
  const auto start = std::chrono::steady_clock::now();
  const Verdict verdict = RunInChild(job.recipe, child);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (verdict.kind != Verdict::Kind::kFail) {
    const std::lock_guard<std::mutex> lock(tally.mutex);
    ++tally.passed;
    if (verdict.kind == Verdict::Kind::kRefused) {
      ++tally.refused;
      ++tally.refusals[nyra::netgen::Normalized(verdict.detail)];
    }
    std::printf("ok   %s (%.1f s, %s)%s\n", job.name.c_str(), seconds,
                nyra::netgen::Summary(job.recipe).c_str(),
                verdict.kind == Verdict::Kind::kRefused ? " refused at compile" : "");
    std::fflush(stdout);
    return;
  }
  // Shrink on the failing road alone.
  ChildOptions focused = child;
  focused.only_road = verdict.road;
  const nyra::netgen::ShrinkResult shrunk = nyra::netgen::Shrink(
      job.recipe, verdict,
      [&](const NetRecipe& candidate) { return RunInChild(candidate, focused); },
      options.shrink_budget);
  std::filesystem::create_directories(options.out);
  const std::filesystem::path file = options.out / (job.name + ".net");
  {
    std::ofstream out(file);
    out << "# class: " << verdict.road << ": " << verdict.failure_class << "\n"
        << "# found: " << job.name << ", shrunk from " << nyra::netgen::Summary(job.recipe)
        << " in " << shrunk.tried << " runs\n"
        << "# detail: " << verdict.detail.substr(0, 400) << "\n";
    for (const std::string& also : verdict.also_failed) out << "# also failed: " << also << "\n";
    out << nyra::netgen::ToText(shrunk.recipe);
  }
  const std::lock_guard<std::mutex> lock(tally.mutex);
  ++tally.failed;
  ++tally.classes[verdict.road + ": " + verdict.failure_class];
  for (const std::string& also : verdict.also_failed) ++tally.classes["(also) " + also];
  std::printf("FAIL %s [%s] %s (%.1f s)\n", job.name.c_str(), verdict.road.c_str(),
              verdict.failure_class.c_str(), seconds);
  for (const std::string& also : verdict.also_failed) {
    std::printf("     also failed: %s\n", also.c_str());
  }
  std::printf("     reproducer %s (%s)\n", file.c_str(),
              nyra::netgen::Summary(shrunk.recipe).c_str());
  std::fflush(stdout);
}

// The limits `flag` (--small, --blocks or --settings) sets on `limits`.
nyra::netgen::GeneratorLimits LimitsOf(const std::string& flag,
                                       nyra::netgen::GeneratorLimits limits) {
  if (flag == "--small") {
    const bool settings = limits.settings;
    limits = nyra::netgen::kSmallLimits;
    limits.settings = settings;
    return limits;
  }
  if (flag == "--blocks") {
    limits.block_macs = 1.5e9;
    return limits;
  }
  if (flag == "--settings") {
    limits.settings = true;
    return limits;
  }
  throw std::invalid_argument("unknown option " + flag);
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--child") {
    std::string file, road;
    int threads = 2;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--threads" && i + 1 < args.size()) {
        threads = std::stoi(args[++i]);
      } else if (args[i] == "--road" && i + 1 < args.size()) {
        road = args[++i];
      } else {
        file = args[i];
      }
    }
    return nyra::netgen::ChildMain(file, road, threads);
  }
  if (args.size() >= 2 && args[0] == "--print") {
    nyra::netgen::GeneratorLimits limits;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] != "--small" && args[i] != "--blocks" && args[i] != "--settings") return Usage();
      limits = LimitsOf(args[i], limits);
    }
    std::cout << nyra::netgen::ToText(nyra::netgen::Generate(std::stoull(args[1]), limits));
    return 0;
  }
  Options options;
  std::vector<std::string> positional;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      const bool has_value = i + 1 < args.size();
      if (a == "--replay") {
        options.replay.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      if (a == "--jobs" && has_value) {
        options.jobs = std::stoi(args[++i]);
      } else if (a == "--threads" && has_value) {
        options.threads = std::stoi(args[++i]);
      } else if (a == "--timeout" && has_value) {
        options.timeout = std::stoi(args[++i]);
      } else if (a == "--shrink" && has_value) {
        options.shrink_budget = std::stoi(args[++i]);
      } else if (a == "--small" || a == "--blocks" || a == "--settings") {
        options.limits = LimitsOf(a, options.limits);
      } else if (a == "--out" && has_value) {
        options.out = args[++i];
      } else if (a.rfind("--", 0) == 0) {
        return Usage();
      } else {
        positional.push_back(a);
      }
    }
    if (options.replay.empty()) {
      if (positional.size() != 2) return Usage();
      options.count = std::stoll(positional[0]);
      options.seed = std::stoll(positional[1]);
    }
  } catch (const std::exception&) {
    return Usage();
  }
  if (options.jobs < 1 || options.threads < 1 || options.count < 0) return Usage();

  std::vector<Job> jobs;
  try {
    for (const std::string& file : options.replay) {
      jobs.push_back(
          {std::filesystem::path(file).stem().string(), nyra::netgen::FromText(ReadFile(file))});
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  for (long long i = 0; i < options.count; ++i) {
    const long long seed = options.seed + i;
    jobs.push_back({"seed" + std::to_string(seed),
                    nyra::netgen::Generate(static_cast<std::uint64_t>(seed), options.limits)});
  }
  Tally tally;
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < options.jobs; ++w) {
    workers.emplace_back([&] {
      for (std::size_t j = next++; j < jobs.size(); j = next++) RunJob(jobs[j], options, tally);
    });
  }
  for (std::thread& t : workers) t.join();
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
  if (!tally.classes.empty()) std::printf("Failure classes:\n");
  for (const auto& [name, count] : tally.classes) std::printf("  %lld x %s\n", count, name.c_str());
  if (!tally.refusals.empty()) std::printf("Refusal classes:\n");
  for (const auto& [name, count] : tally.refusals) {
    std::printf("  %lld x %s\n", count, name.c_str());
  }
  std::printf("%zu networks in %.1f minutes (%.2f a minute, %d at once); %lld refused at compile\n",
              jobs.size(), minutes, minutes > 0 ? static_cast<double>(jobs.size()) / minutes : 0.0,
              options.jobs, tally.refused);
  std::printf("%lld passed, %lld failed\n", tally.passed, tally.failed);
  return tally.failed == 0 ? 0 : 1;
}
