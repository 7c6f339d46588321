// The scheduling records' hash map on a map that was never given its empty key.
#include "virtual/scheduling/dense_hash_map.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "virtual/instr_id.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using IdMap = DenseHashMap<InstrId, int>;

// Until it has its empty key a map has no table (default-constructed, or moved from): every
// lookup and walk must serve it as empty without touching a table, and once given its key it
// serves as any map.
TEST(DenseHashMap, AMapWithoutItsEmptyKeyIsServedAsEmpty) {
  const InstrId key{3};
  IdMap filled;
  filled.set_empty_key(InstrId{0});
  filled[key] = 7;
  IdMap taken(std::move(filled));
  IdMap fresh;
  const std::pair<std::string, IdMap*> rows[] = {{"fresh", &fresh}, {"moved from", &filled}};
  for (const auto& [name, map] : rows) {
    SCOPED_TRACE(name);
    IdMap& m = *map;
    const IdMap& c = m;
    ASSERT_TRUE(m.empty());
    EXPECT_TRUE(m.find(key) == m.end());
    EXPECT_TRUE(c.find(key) == c.end());
    EXPECT_TRUE(m.begin() == m.end());
    EXPECT_TRUE(c.begin() == c.end());
    EXPECT_EQ(c.count(key), 0u);
    int walked = 0;
    for (const auto& entry : c) walked += entry.second;
    EXPECT_EQ(walked, 0);
    EXPECT_THROW(m.at(key), std::out_of_range);

    m.set_empty_key(InstrId{0});
    m[key] = 5;
    EXPECT_EQ(c.count(key), 1u);
    ASSERT_TRUE(m.find(key) != m.end());
    EXPECT_EQ(m.find(key)->second, 5);
    EXPECT_FALSE(m.begin() == m.end());
    // Emptied, it keeps its table.
    m.clear();
    EXPECT_TRUE(m.find(key) == m.end());
    EXPECT_TRUE(m.begin() == m.end());
    EXPECT_EQ(c.count(key), 0u);
  }
  EXPECT_EQ(taken.at(key), 7);
}

}  // namespace
}  // namespace nyra::compile::schedule
