#include "virtual/mm_data_deps.h"

#include <sstream>
#include <tuple>

#include "arch.h"

namespace nyra::compile::mm {

std::ostream& operator<<(std::ostream& os, const Position& position) {
  return os << "(" << position.y << "," << position.x << ")";
}

std::ostream& operator<<(std::ostream& os, const MMTile& tile) {
  return os << "{" << tile.position << "->" << tile.height << "x" << tile.width << "|B"
            << tile.batch_start << "-" << tile.batch_start + tile.batch_count << "}";
}

bool operator==(const MMTile& a, const MMTile& b) {
  return a.batch_start == b.batch_start && a.batch_count == b.batch_count &&
         a.position.x == b.position.x && a.position.y == b.position.y && a.height == b.height &&
         a.width == b.width;
}

bool operator<(const MMTile& a, const MMTile& b) {
  return std::tie(a.batch_start, a.batch_count, a.position.x, a.position.y, a.height, a.width) <
         std::tie(b.batch_start, b.batch_count, b.position.x, b.position.y, b.height, b.width);
}

std::vector<InternalTile> RunInternalTiling(int batch, int height, int width, int block_width,
                                            int max_words, int min_blocks) {
  std::vector<InternalTile> tiles;
  if (batch < 1) return tiles;
  const int blocks = CeilDiv(width, block_width);
  int r = 0, c = 0, b = 0;
  int strip_blocks = 0;   // word count of the current strip, fixed by its first tile
  int group_batches = 0;  // batch count of the current group, fixed by its first tile
  while (b < batch) {
    const bool fixed_w = r > 0;
    const bool fixed_n = r > 0 || c > 0;
    int h = height - r;
    int w = fixed_w ? strip_blocks : blocks - c;
    int n = fixed_n ? group_batches : batch - b;
    if (h * w * n > max_words && !fixed_n) {
      while (n > 1 && h * w * n > max_words) --n;
    }
    if (h * w * n > max_words) {
      while (h > 0 && h * w * n > max_words) {
        if (!fixed_w && w > min_blocks) {
          --w;
        } else {
          --h;
        }
      }
      CHECK(h > 0) << "Invalid tiling calculated for " << batch << " " << height << " " << width;
    }
    CHECK(h > 0 && w > 0 && n > 0) << "Invalid tiling: h=" << h << " w=" << w << " n=" << n;
    InternalTile tile;
    tile.block_width = static_cast<uint64_t>(block_width);
    tile.start_pos = Position{static_cast<uint64_t>(block_width * c), static_cast<uint64_t>(r)};
    tile.width = static_cast<uint64_t>(block_width * (c + w) > width ? width - block_width * c
                                                                     : block_width * w);
    tile.height = static_cast<uint64_t>(h);
    tile.batch_start = static_cast<uint64_t>(b);
    tile.batch_count = static_cast<uint64_t>(n);
    tiles.push_back(tile);
    strip_blocks = w;
    group_batches = n;
    r += h;
    if (r >= height) {
      r = 0;
      c += w;
      if (c >= blocks) {
        c = 0;
        b += n;
      }
    }
  }
  return tiles;
}

std::vector<InternalTile> RetileOnOverlap(const std::vector<InternalTile>& tiles,
                                          const std::vector<InternalTile>& reference) {
  std::vector<InternalTile> result;
  for (const auto& t : tiles) {
    const int t_x = static_cast<int>(t.start_pos.x);
    const int t_end = static_cast<int>(t.start_pos.x + t.width);
    int cut = -1;
    for (const auto& s : reference) {
      if (s.start_pos.y != t.start_pos.y) continue;
      const int s_x = static_cast<int>(s.start_pos.x);
      const int s_end = static_cast<int>(s.start_pos.x + s.width);
      if (t_x < s_end && s_end < t_end) {
        cut = s_end;
      } else if (t_x < s_x && s_x < t_end && t_end < s_end) {
        cut = s_x;
      } else {
        continue;
      }
      break;
    }
    if (cut < 0) {
      result.push_back(t);
      continue;
    }
    InternalTile first = t;
    first.width = static_cast<uint64_t>(cut - t_x);
    InternalTile second = t;
    second.start_pos.x = static_cast<uint64_t>(cut);
    second.width = static_cast<uint64_t>(t_end - cut);
    result.push_back(first);
    result.push_back(second);
  }
  return result;
}

std::set<int> TilingXPos(const std::vector<InternalTile>& tiles) {
  std::set<int> xs;
  for (const auto& t : tiles) xs.insert(static_cast<int>(t.start_pos.x));
  return xs;
}

}  // namespace nyra::compile::mm

template <>
std::string PrintVec<nyra::compile::mm::InternalTile>(
    const std::vector<nyra::compile::mm::InternalTile>& tiles, char separator) {
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& t = tiles[i];
    if (i != 0) text << separator;
    const int words = nyra::CeilDiv(static_cast<int>(t.width), static_cast<int>(t.block_width)) *
                      static_cast<int>(t.height);
    text << "[B" << t.batch_start << "-" << t.batch_start + t.batch_count << "|(" << t.start_pos.y
         << "," << t.start_pos.x << ")->" << t.height << "," << t.width << "]<" << words << " W>";
  }
  text << "]";
  return text.str();
}
