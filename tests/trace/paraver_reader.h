// Reads a Paraver trace pair (.prv and .row text) back into its counts, and checks that the
// header, the state records and the .row levels agree with each other.
#pragma once

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nyra::test {

// One `threads:node` pair of the header's application list. `node` counts from 1, so it belongs to
// `cpus_per_node[node - 1]`.
struct ParaverTask {
  int threads = 0;
  int node = 0;
};

// One line `1:cpu:app:task:thread:begin:end:state`. The four ids count from 1, so the record's
// task is `apps[app - 1][task - 1]`.
struct ParaverRecord {
  int cpu, app, task, thread;
  long begin, end;
  unsigned long state;
};

struct ParaverTrace {
  long end_time = 0;
  std::vector<int> cpus_per_node;
  std::vector<std::vector<ParaverTask>> apps;  // tasks of each application
  std::vector<ParaverRecord> records;
  std::map<std::string, std::vector<std::string>> levels;  // .row level -> names
  std::map<std::string, std::size_t> level_sizes;          // .row level -> declared size
};

namespace paraver_detail {

// A failed read is reported but does not stop the parse. The stream then stays in its failed
// state, so later reads from it fail too.
inline long ReadNumber(std::istream& is) {
  long v = 0;
  is >> v;
  EXPECT_FALSE(is.fail()) << "number expected";
  return v;
}

// Consumes one character even when it does not match; at the end of the text `got` is the eof
// value, which matches no separator.
inline void Expect(std::istream& is, char c) {
  const int got = is.get();
  EXPECT_EQ(got, c) << "expected '" << c << "'";
}

}  // namespace paraver_detail

// Parses both files; every structural mismatch is reported as a test failure.
inline ParaverTrace ReadParaver(const std::string& prv, const std::string& row) {
  using paraver_detail::Expect;
  using paraver_detail::ReadNumber;
  ParaverTrace t;
  std::istringstream ps(prv);
  std::string header;
  std::getline(ps, header);
  const std::string magic = "#Paraver (";
  EXPECT_EQ(header.rfind(magic, 0), 0u) << header;
  // The parenthesised text may hold colons itself, so the search is for the pair `):`. In
  // `#Paraver (x:y):100:2(4,2):1:2(3:1,3:2)` parsing resumes at `:100`'s number: end time 100, two
  // nodes with 4 and 2 CPUs, then one application of two tasks with 3 threads each, on nodes 1 and
  // 2.
  const std::size_t close = header.find("):");
  EXPECT_NE(close, std::string::npos) << header;
  std::istringstream hs(header.substr(close + 2));
  t.end_time = ReadNumber(hs);
  Expect(hs, ':');
  const long nodes = ReadNumber(hs);
  Expect(hs, '(');
  for (long n = 0; n < nodes; ++n) {
    if (n > 0) Expect(hs, ',');
    t.cpus_per_node.push_back(static_cast<int>(ReadNumber(hs)));
  }
  Expect(hs, ')');
  Expect(hs, ':');
  const long apps = ReadNumber(hs);
  for (long a = 0; a < apps; ++a) {
    Expect(hs, ':');
    const long tasks = ReadNumber(hs);
    Expect(hs, '(');
    std::vector<ParaverTask> list;
    for (long k = 0; k < tasks; ++k) {
      if (k > 0) Expect(hs, ',');
      ParaverTask task;
      task.threads = static_cast<int>(ReadNumber(hs));
      Expect(hs, ':');
      task.node = static_cast<int>(ReadNumber(hs));
      // A task without threads (an empty trace) may name a node that does not exist.
      if (task.threads > 0) {
        EXPECT_GE(task.node, 1);
        EXPECT_LE(task.node, nodes);
      }
      list.push_back(task);
    }
    Expect(hs, ')');
    t.apps.push_back(list);
  }
  EXPECT_EQ(hs.peek(), std::char_traits<char>::eof()) << "trailing header text: " << header;

  // CPU ids run across all nodes: with nodes of 4 and 2 CPUs, a record may name 1 to 6.
  int total_cpus = 0;
  for (int c : t.cpus_per_node) total_cpus += c;
  std::string line;
  while (std::getline(ps, line)) {
    std::istringstream rs(line);
    // Only records of type 1 are accepted; a line starting with another number fails the test.
    EXPECT_EQ(ReadNumber(rs), 1) << line;
    ParaverRecord r;
    Expect(rs, ':');
    r.cpu = static_cast<int>(ReadNumber(rs));
    Expect(rs, ':');
    r.app = static_cast<int>(ReadNumber(rs));
    Expect(rs, ':');
    r.task = static_cast<int>(ReadNumber(rs));
    Expect(rs, ':');
    r.thread = static_cast<int>(ReadNumber(rs));
    Expect(rs, ':');
    r.begin = ReadNumber(rs);
    Expect(rs, ':');
    r.end = ReadNumber(rs);
    Expect(rs, ':');
    rs >> r.state;
    EXPECT_FALSE(rs.fail()) << line;
    EXPECT_GE(r.cpu, 1) << line;
    EXPECT_LE(r.cpu, total_cpus) << line;
    EXPECT_GE(r.app, 1) << line;
    EXPECT_LE(r.app, apps) << line;
    // The expectations above do not return on failure, so the range is tested again before
    // indexing; app 0 would otherwise read `apps[-1]`.
    if (r.app >= 1 && r.app <= apps) {
      const auto& tasks = t.apps[r.app - 1];
      EXPECT_GE(r.task, 1) << line;
      EXPECT_LE(r.task, static_cast<int>(tasks.size())) << line;
      if (r.task >= 1 && r.task <= static_cast<int>(tasks.size())) {
        EXPECT_GE(r.thread, 1) << line;
        EXPECT_LE(r.thread, tasks[r.task - 1].threads) << line;
      }
    }
    // A record of zero length is allowed.
    EXPECT_LE(r.begin, r.end) << line;
    t.records.push_back(r);
  }
  // `getline` also accepts a last line without its newline, so that is checked separately.
  EXPECT_TRUE(prv.empty() || prv.back() == '\n');

  // .row: "LEVEL <name> SIZE <n>" sections separated by empty lines.
  std::istringstream rows(row);
  std::string level;
  while (std::getline(rows, line)) {
    // An empty `level` means that the next non-empty line must be a heading.
    if (line.empty()) {
      level.clear();
      continue;
    }
    if (level.empty()) {
      std::istringstream ls(line);
      std::string word, size_word;
      std::size_t size = 0;
      ls >> word >> level >> size_word >> size;
      EXPECT_EQ(word, "LEVEL") << line;
      EXPECT_EQ(size_word, "SIZE") << line;
      t.level_sizes[level] = size;
      // Creates the entry, so that a level of size 0 is still present with no names.
      t.levels[level];
      continue;
    }
    t.levels[level].push_back(line);
  }
  for (const auto& [name, size] : t.level_sizes) {
    EXPECT_EQ(t.levels[name].size(), size) << "level " << name;
  }
  // A missing CPU or NODE level reads as size 0 here and fails unless the header's count is 0 as
  // well, while TASK may be left out.
  EXPECT_EQ(t.level_sizes["CPU"], static_cast<std::size_t>(total_cpus));
  EXPECT_EQ(t.level_sizes["NODE"], t.cpus_per_node.size());
  if (t.level_sizes.count("TASK") != 0) {
    for (const auto& tasks : t.apps) EXPECT_EQ(tasks.size(), t.level_sizes["TASK"]);
  }
  return t;
}

}  // namespace nyra::test
