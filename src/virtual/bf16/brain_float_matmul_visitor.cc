// The matrix-layout visitor's frame: construction, dispatch per tile, input and constant loads,
// the block lookup of the current tile, sub-tile offsets and the output stores; and its
// handlers: matrix multiply, layout conversion, transpose, row maximum, internal activation,
// type conversion and cast.
#include "virtual/bf16/brain_float_matmul_visitor.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "base/user_error.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/location.h"
#include "virtual/bf16/brain_float_emit_high_code.h"
#include "virtual/bf16/brain_float_emit_internal.h"

namespace nyra::compile {
namespace {

using bf16_emit::ElementSize;
using bf16_emit::FatalCheckEq;
using buffer::BufferVariant;
using instructions::DBuf;
using instructions::ExtMemType;
using instructions::WBuf;

// The extents are 64-bit although the layout unpacks to int32_t, so that products such as batch *
// h * w * element size in the load and store addresses are formed in 64 bits and narrowed once, by
// Address32.
struct Nhw {
  int64_t n = 0;
  int64_t h = 0;
  int64_t w = 0;
};

Nhw Extents(const ir::Tensor& t) {
  const std::array<int32_t, 3> e = t.shape.UnpackAs<3>(ir::layout::NHW);
  return Nhw{e[0], e[1], e[2]};
}

// Tells a batched operand ('N' present) from an unbatched one. MatMul gives an operand without 'N'
// no batch offset and a batch count of 1, so the same matrix serves the whole batch range of the
// tile.
bool HasLetter(const ir::Shape& s, char letter) {
  return std::find(s.layout.letters.begin(), s.layout.letters.end(), letter) !=
         s.layout.letters.end();
}

// The blocks of an operand made by a layout conversion of columns into batches are the blocks
// of the conversion's input: each column group of a block is one batch of the operand. Their
// tiles are given in the operand's own terms (batches, one column group), as the product
// pairs and offsets them.
std::vector<MMOutput> InOperandTerms(const Relations& relations, const std::string& operand,
                                     std::vector<MMOutput> blocks) {
  // Blocks pass through untouched when the operand comes from another kind of node, from an
  // inverting conversion or from one with no positive width. The last case also keeps the
  // divisions below from dividing by zero.
  const auto* convert = relations.ops.at(operand).get<ir::ConvertMatMulLayout>();
  if (convert == nullptr || convert->invert || convert->width <= 0) return blocks;
  const uint64_t width = static_cast<uint64_t>(convert->width);
  const uint64_t groups = static_cast<uint64_t>(convert->num_columns);
  for (MMOutput& b : blocks) {
    mm::MMTile& t = b.tile;
    // Order matters here: the batch fields are derived from position.x and width, which are
    // overwritten straight after. With width 64 and num_columns 12, a block of batch 0 at x 128
    // and 256 columns wide becomes batch_start 0 * 12 + 2 = 2 and batch_count 1 * 4 = 4, at x 0
    // with width 64. The divisions are exact when the block starts and ends on a column group.
    t.batch_start = t.batch_start * groups + t.position.x / width;
    t.batch_count = t.batch_count * (t.width / width);
    t.position.x = 0;
    t.width = width;
  }
  return blocks;
}

}  // namespace

// Memory destinations are computed once from the graph and validated before any tile is compiled,
// since the handlers look them up with at() to choose buffer kinds. sub_tiles_ wraps the same code
// object as emitter, so both append to one program while keeping separate instruction caches.
CompileVisitorMatMulBf16::CompileVisitorMatMulBf16(
    const Arch& arch, const CCfg& ccfg, Relations& relations, const NodeParameterMap& params,
    instructions::CachedCodeEmitter& emitter, const IoOffsetMap& io_offset,
    const IoOffsetMap& io_output_offset, const MMTilingMap& tiling)
    : CompileVisitor(arch, ccfg, relations, params, emitter, io_offset, io_output_offset, 0,
                     round_robin_map, 0, relations),
      memory_allocations_(ComputeMemoryAllocations(relations)),
      sub_tiles_(emitter.code()),
      tiling(tiling) {
  // Duplication needs both settings. When it is off, weight_loads stays empty and the products
  // reading a constant weight block share its one buffer.
  weight_duplication = static_cast<bool>(ccfg.scheduler_config.wide_input_mode) &&
                       static_cast<bool>(ccfg.enable_mm_weight_duplication);
  ValidateMemoryAllocations(memory_allocations_, relations);
}

// Compiles a single output tile. current_dependency has to be set before the visit, because the
// handlers take no tile argument and read out_tile and in_tiles from it. A handler leaves its
// result in mm_outputs under the output's name, so producers must be compiled before the tiles
// that read them.
void CompileVisitorMatMulBf16::CompileMM(const mm::MMTileDependency& d) {
  current_dependency = d;
  current_dependency.op.Visit(*this);
  const ir::Tensor output = current_dependency.op.Visit(GetTensor{});
  output_shapes.insert_or_assign(output.id, output.shape);
}

// Selects the blocks of a tensor that the current tile was planned to read. A missing tensor, or
// one that the tile does not list as an input, is fatal. An empty result is possible when no tile
// matches, and is left to the caller to handle.
std::vector<MMOutput> CompileVisitorMatMulBf16::GetOutChecked(const std::string& name) const {
  CHECK(mm_outputs.contains(name)) << "Could not find buffer outputs at tensor " << name;
  CHECK(current_dependency.in_tiles.contains(name))
      << "Could not find any attached input tiles on tensor " << name << " from node "
      << current_dependency.op.Visit(GetTensor{}).id;
  const std::vector<mm::MMTile>& wanted = current_dependency.in_tiles.at(name);
  std::vector<MMOutput> found;
  for (const MMOutput& block : mm_outputs.at(name)) {
    // Matching is by equality of the whole tile, not by overlap: a producer that registers its
    // block under a slightly different tile is not found. Results follow the order in which the
    // blocks were produced, not the order of in_tiles.
    if (std::find(wanted.begin(), wanted.end(), block.tile) != wanted.end()) {
      found.push_back(block);
    }
  }
  return found;
}

// Gives the word offset at which the part `t` lies inside the buffer of `out_tile`. The buffer is
// laid out batch by batch, within a batch by word column, and within a column by row. One word
// holds arch.channels bytes, hence arch.channels / 2 two-byte elements. `base` shifts the whole
// result and is already in words.
int64_t CompileVisitorMatMulBf16::MatMulActSubTileOffset(const mm::MMTile& out_tile,
                                                         const mm::MMTile& t, const ir::Shape& s,
                                                         int32_t base) const {
  // A tile of a row band holds its own rows per column block only.
  const uint64_t H = std::min(static_cast<uint64_t>(s.DimOf('H')), out_tile.height);
  const int32_t W = s.DimOf('W');
  // The three checks require the part to start at or after the tile in column, batch and row.
  // Without them the subtractions would give a wrong offset instead of an error.
  CHECK_GE(t.position.x, out_tile.position.x);
  const uint64_t col =
      (t.position.x - out_tile.position.x) * 2 / static_cast<uint64_t>(arch.channels);
  CHECK_GE(t.batch_start, out_tile.batch_start);
  const uint64_t c = static_cast<uint64_t>(CeilDiv(2 * W, arch.channels));
  // For 32 channels, W 256, 128 rows, base 0 and a part one batch and 64 columns into the tile: c
  // is 16 words per row and col is 64 * 2 / 32 = 4, so the offset is 16 * 1 * 128 + 4 * 128 =
  // 2560, to which the row difference is added.
  const uint64_t words =
      static_cast<uint64_t>(base) + c * (t.batch_start - out_tile.batch_start) * H + col * H;
  CHECK_GE(t.position.y, out_tile.position.y);
  return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(words))) +
         static_cast<int64_t>(t.position.y - out_tile.position.y);
}

// Loads a graph input tile with one instruction per batch, then merges the pieces into a single
// block when there are several. The instruction kind follows the planned destination: weight
// memory takes MatMulLoadWeight, the rest MatMulLoadTile.
void CompileVisitorMatMulBf16::operator()(const ir::Var& node) {
  const ir::Tensor& o = node.output;
  const mm::MMTile& T = current_dependency.out_tile;
  DestMem m = memory_allocations_.at(o.id);
  // A Float32 input is read through Cast nodes, and the Cast handler merely passes the loaded
  // blocks on. The load must therefore already target the memory chosen for the Cast outputs, and
  // since there is one load, those casts have to agree on a single destination.
  if (o.type == ir::DataType::Float32) {
    std::set<DestMem> all_allocs;
    for (const std::string& consumer : relations.consumers.at(o.id)) {
      CHECK(relations.ops.at(consumer).is<ir::Cast>())
          << "Multiple Var with conversions can only go to Cast node";
      all_allocs.insert(memory_allocations_.at(consumer));
    }
    FatalCheckEq("all_allocs.size() == 1", all_allocs.size(), size_t{1},
                 "Multiple memory destinations have been detected for Var " + o.id);
    m = *all_allocs.begin();
  }
  const int32_t e = ElementSize(o.type);
  const Nhw x = Extents(o);
  const int32_t width = static_cast<int32_t>(T.width);
  // Counts the words of one row in the buffer, which differs from the size in external memory.
  // Float32 takes four bytes outside but is converted to two-byte values by the load, so it counts
  // as 2 * width. With 32 channels and width 100, one-byte data takes 4 words and the other types
  // 7.
  const int64_t c = e == 1 ? CeilDiv(width, arch.channels) : CeilDiv(2 * width, arch.channels);
  const bool to_weight = m == DestMem::W_MEM;
  instructions::IdGen& ids = *emitter.code().id_gen;
  // With several batches the loads are parts of a larger block, so they are recorded in the
  // sub-tile cache. The block that consumers see is then the merged one, emitted through the main
  // emitter.
  instructions::CachedCodeEmitter& cache = T.batch_count > 1 ? sub_tiles_ : emitter;
  std::vector<BufferVariant> loaded;
  for (uint64_t b = T.batch_start; b < T.batch_start + T.batch_count; ++b) {
    // Batches lie one after another in external memory, h * w * e bytes apart, so batch 2 of a 128
    // by 256 Float32 tensor starts 262144 bytes after the tensor's base. MatMulLoadByteAddr adds
    // the place of the tile within its batch.
    const int64_t addr =
        io_offset.at(o.id) + static_cast<int64_t>(b) * x.h * x.w * e +
        MatMulLoadByteAddr(arch.channels, e, T, static_cast<int32_t>(x.h),
                           static_cast<int32_t>(x.w), e * width, o.type == ir::DataType::Float32);
    debug::Location loc = MakeLocation(o, 0);
    loc.b_st = static_cast<int32_t>(b);
    loc.pos_x = static_cast<int32_t>(T.position.x);
    loc.pos_y = static_cast<int32_t>(T.position.y);
    loc.width = width;
    loc.height = static_cast<int32_t>(T.height);
    const uint32_t subtile_offset = static_cast<uint32_t>((b - T.batch_start) * x.h * c);
    if (to_weight) {
      loaded.push_back(cache.EmitMatMulLoadWeight(
          bf16_emit::Address32(addr), static_cast<uint32_t>(T.height),
          static_cast<uint32_t>(e * width), static_cast<uint32_t>(x.h),
          static_cast<uint32_t>(T.height), static_cast<uint32_t>(T.position.y), subtile_offset, 0,
          loc, batch, o.type == ir::DataType::Float32, ExtMemType::ExtDataBuf));
      continue;
    }
    instructions::MatMulLoadTile lt;
    lt.dest = ids.NewBuffer<buffer::DATA>();
    lt.id = ids.NewInstrId();
    lt.addr = bf16_emit::Address32(addr);
    lt.th = static_cast<uint32_t>(T.height);
    lt.tw = static_cast<uint32_t>(e * width);
    lt.in_stride = static_cast<uint32_t>(x.h);
    lt.out_stride = static_cast<uint32_t>(T.height);
    lt.y_offset = static_cast<uint32_t>(T.position.y);
    lt.subtile_offset = subtile_offset;
    lt.fp32_to_bf16 = o.type == ir::DataType::Float32;
    lt.is_fill = false;
    lt.src_mem_type = ExtMemType::ExtDataBuf;
    lt.loc = loc;
    lt.batch_index = batch;
    loaded.push_back(cache.EmitCached(cache.matmul_load_tile, lt));
  }
  // A tile with no batches yields a default-constructed buffer instead of reading front() of an
  // empty vector. A single load is the block itself and needs no merge.
  BufferVariant block = loaded.empty() ? BufferVariant{} : loaded.front();
  if (loaded.size() > 1) {
    const int32_t oh = static_cast<int32_t>(T.height);
    const int32_t ow = static_cast<int32_t>(T.batch_count * static_cast<uint64_t>(c));
    if (to_weight) {
      std::vector<WBuf> parts;
      for (const BufferVariant& buf : loaded) parts.push_back(std::get<WBuf>(buf));
      block = emitter.EmitMergeWeightSubTiles(parts, oh, ow, batch);
    } else {
      std::vector<DBuf> parts;
      for (const BufferVariant& buf : loaded) parts.push_back(std::get<DBuf>(buf));
      block = emitter.EmitMergeSubTiles(parts, oh, ow, batch);
    }
  }
  mm_outputs[o.id].push_back(MMOutput{block, T});
}

// Loads a constant for its one reader. Nothing is loaded, and no block is registered, unless that
// reader is a MatMul or an ActInternal. The address comes from the reader's parameter record, not
// from one of the constant's own, which is why a second consumer is refused.
template <typename T>
void CompileVisitorMatMulBf16::CompileConstant(const T& n) {
  const ir::Tensor& o = n.output;
  const mm::MMTile& tile = current_dependency.out_tile;
  FatalCheckEq("relations.consumers.at(n.output.id).size() == 1",
               relations.consumers.at(n.output.id).size(), size_t{1},
               "Expected single consumer: " + o.id);
  const std::string& k = relations.consumers.at(o.id).front();
  const ir::InternalNodeVariant& reader = relations.ops.at(k);
  const bool to_matmul = reader.is<ir::MatMul>();
  if (!to_matmul && !reader.is<ir::ActInternal>()) return;
  const NodeParameterMap& sub_params = params;
  const std::string& consumer_id = k;
  CHECK(sub_params.contains(consumer_id)) << sub_params.size();
  // The record type varies by node, so the offset is fetched through std::visit. It is cut to its
  // low 32 bits and read as signed before being widened for the address arithmetic.
  const int64_t p = static_cast<int32_t>(static_cast<uint32_t>(
      std::visit([](const auto& record) { return static_cast<uint64_t>(record.offset); },
                 sub_params.at(consumer_id))));
  const Nhw x = Extents(o);
  const int64_t e = ElementSize(o.type);
  const DestMem m = memory_allocations_.at(o.id);
  // By default a row of the load spans the tile's batches side by side: e * width * batch_count
  // bytes. The per-batch path further down replaces it with the bytes of a single batch.
  int64_t tw = e * static_cast<int64_t>(tile.width) * static_cast<int64_t>(tile.batch_count);
  // A plain vector is read as r consecutive copies, each padded to whole words, where r is the
  // batch count of the activation's input, or 1 if that input has no 'N'. With two-byte elements,
  // width 100, 32 channels and 4 batches: 200 bytes round up to 224, giving a row of 896 bytes.
  if (o.shape.layout == ir::layout::W) {
    int64_t r = x.n;
    if (const auto* act = reader.get<ir::ActInternal>()) {
      r = HasLetter(act->input.shape, 'N') ? act->input.shape.DimOf('N') : 1;
    }
    tw = RoundUpTo(e * static_cast<int64_t>(tile.width), arch.channels) * r;
  }
  // Where a load of `row_bytes` per row starts.
  const int64_t batch_start = p + x.h * x.w * static_cast<int64_t>(tile.batch_start) * e;
  const auto height = static_cast<int32_t>(x.h);
  const auto width = static_cast<int32_t>(x.w);
  // The row length is a parameter because MatMulLoadByteAddr takes it into account: the joined
  // load passes tw and the per-batch loads pass the bytes of one batch. Use the same length for
  // the address as for the load itself.
  const auto addr_of = [&, batch_start, height, width](int64_t row_bytes) {
    return batch_start + MatMulLoadByteAddr(arch.channels, static_cast<int32_t>(e), tile, height,
                                            width, row_bytes, false);
  };
  const int64_t addr = addr_of(tw);
  debug::Location loc = MakeLocation(o, 0);
  loc.b_st = static_cast<int32_t>(tile.batch_start);
  loc.pos_x = static_cast<int32_t>(tile.position.x);
  loc.pos_y = static_cast<int32_t>(tile.position.y);
  loc.width = static_cast<int32_t>(tile.width);
  loc.height = static_cast<int32_t>(tile.height);
  BufferVariant block;
  if (m == DestMem::W_MEM) {
    const WBuf w = emitter.EmitMatMulLoadWeight(
        bf16_emit::Address32(addr), static_cast<uint32_t>(tile.height), static_cast<uint32_t>(tw),
        static_cast<uint32_t>(x.h), static_cast<uint32_t>(tile.height),
        static_cast<uint32_t>(tile.position.y), 0, 0, loc, batch, false, ExtMemType::ExtParamBuf);
    block = w;
    if (weight_duplication && to_matmul) {
      // The load record is recovered from the end of the program order, so nothing may be emitted
      // between the load and this lookup. The record is what DuplicateWeight replays. try_emplace
      // leaves an existing entry alone, which preserves its count of uses.
      const auto& last = emitter.code().instructions.at(emitter.code().program_order.back()).first;
      CHECK(std::holds_alternative<instructions::MatMulLoadWeight>(last));
      weight_loads.try_emplace(MMOutput{w, tile}, std::get<instructions::MatMulLoadWeight>(last));
    }
  } else {
    instructions::IdGen& ids = *emitter.code().id_gen;
    const int64_t height = x.h;
    const auto load = [&](int64_t from, int64_t row_bytes, uint32_t subtile_offset,
                          instructions::CachedCodeEmitter& cache) {
      instructions::MatMulLoadTile lt;
      lt.dest = ids.NewBuffer<buffer::DATA>();
      lt.id = ids.NewInstrId();
      lt.addr = bf16_emit::Address32(from);
      lt.th = static_cast<uint32_t>(tile.height);
      lt.tw = static_cast<uint32_t>(row_bytes);
      lt.in_stride = static_cast<uint32_t>(height);
      lt.out_stride = static_cast<uint32_t>(tile.height);
      lt.y_offset = static_cast<uint32_t>(tile.position.y);
      lt.subtile_offset = subtile_offset;
      lt.src_mem_type = ExtMemType::ExtParamBuf;
      lt.loc = loc;
      lt.batch_index = batch;
      return DBuf(cache.EmitCached(cache.matmul_load_tile, lt));
    };
    // One load reads the batches of the tile as consecutive column blocks, which is where
    // they lie only when each batch's rows are whole lane words over the tensor's full
    // width. Otherwise every batch is loaded on its own and merged, as graph inputs are.
    const int64_t row = e * static_cast<int64_t>(tile.width);
    // For two-byte elements and 32 channels, a tile 64 wide on a tensor 64 wide has rows of 128
    // bytes, a multiple of 32, and its batches load together. At width 40 the rows are 80 bytes,
    // which leaves 16 over, so each batch is loaded separately and takes c = 3 words per row.
    const bool per_batch = o.shape.layout != ir::layout::W && tile.batch_count > 1 &&
                           (static_cast<int64_t>(tile.width) != x.w || row % arch.channels != 0);
    if (per_batch) {
      const int64_t c = CeilDiv(row, arch.channels);
      std::vector<DBuf> parts;
      for (uint64_t b = 0; b < tile.batch_count; ++b) {
        // addr_of(row) already points at the tile's first batch. The further batches are reached
        // by adding whole matrices of h * w * e bytes, not by changing the tile.
        parts.push_back(load(addr_of(row) + x.h * x.w * e * static_cast<int64_t>(b), row,
                             static_cast<uint32_t>(static_cast<int64_t>(b) * x.h * c), sub_tiles_));
      }
      block = emitter.EmitMergeSubTiles(
          parts, static_cast<int32_t>(tile.height),
          static_cast<int32_t>(tile.batch_count * static_cast<uint64_t>(c)), batch);
    } else {
      block = load(addr, tw, 0, emitter);
    }
  }
  mm_outputs[o.id].push_back(MMOutput{block, tile});
}

// The template is defined in this source file, so other translation units can link only against
// the instantiations listed here. A further constant type needs its own line.
template void CompileVisitorMatMulBf16::CompileConstant<ir::FloatVecConstant>(
    const ir::FloatVecConstant&);
template void CompileVisitorMatMulBf16::CompileConstant<ir::Int8VecConstant>(
    const ir::Int8VecConstant&);

// Gives separate products separate copies of a constant weight block. mm_aux of the remembered
// load counts the uses: the first caller gets the original buffer, the second a reload numbered 2,
// the third one numbered 3. The copy keeps the tile, so the offsets computed by MatMul hold for it
// unchanged. A block without a remembered load throws.
MMOutput CompileVisitorMatMulBf16::DuplicateWeight(MMOutput w) {
  const auto entry = weight_loads.find(w);
  if (entry == weight_loads.end()) throw std::out_of_range("map::at");
  instructions::MatMulLoadWeight& e = entry->second;
  const int32_t uses = e.mm_aux;
  e.mm_aux = uses + 1;
  if (uses == 0) return w;
  const WBuf copy = emitter.EmitMatMulLoadWeight(
      e.addr, e.th, e.tw, e.input_stride, e.output_stride, e.y_offset, e.subtile_offset, uses + 1,
      e.loc, e.batch_index, e.fp32_to_bf16, e.src_mem_type);
  return MMOutput{copy, w.tile};
}

// Multiplies the input by the transpose of the data operand: output row y comes from input row y
// and output column x from data row x, summed over their common width W. When the operands are cut
// into column strips, each matching pair gives a partial product, and the partial products are
// chained through the accumulator.
void CompileVisitorMatMulBf16::operator()(const ir::MatMul& n) {
  const mm::MMTile& T = current_dependency.out_tile;
  const int32_t W = n.input.shape.DimOf('W');
  FatalCheckEq("n.input.shape.DimOf('W') == n.data.shape.DimOf('W')", n.input.shape.DimOf('W'),
               n.data.shape.DimOf('W'), "Expected same width for both matrices");
  const std::vector<MMOutput> in_blocks =
      InOperandTerms(relations, n.input.id, GetOutChecked(n.input.id));
  const std::vector<MMOutput> w_blocks =
      InOperandTerms(relations, n.data.id, GetOutChecked(n.data.id));

  // A pair is taken when one block's column range holds the other's, of the input block whose
  // rows hold the tile's rows and the weight block whose rows hold the tile's columns.
  std::vector<std::pair<MMOutput, MMOutput>> pairs;
  for (const MMOutput& i : in_blocks) {
    if (i.tile.position.y > T.position.y ||
        i.tile.position.y + i.tile.height < T.position.y + T.height) {
      continue;
    }
    for (const MMOutput& w : w_blocks) {
      // The tile's columns are compared with the weight block's rows (position.x against
      // position.y). This follows from the data operand being stored transposed and is not a
      // mix-up of axes.
      if (w.tile.position.y > T.position.x ||
          w.tile.position.y + w.tile.height < T.position.x + T.width) {
        continue;
      }
      const uint64_t ix = i.tile.position.x;
      const uint64_t wx = w.tile.position.x;
      const uint64_t i_end = ix + i.tile.width;
      const uint64_t w_end = wx + w.tile.width;
      // Equal starts suffice, since one of the two ranges then ends inside the other. Input
      // columns 0 to 256 with weight columns 128 to 256 are taken, while 0 to 128 with 64 to 192
      // are skipped because neither range holds the other.
      const bool nested = ix == wx || (ix < wx && w_end <= i_end) || (ix > wx && i_end <= w_end);
      if (!nested) continue;
      // Only blocks loaded by CompileConstant for a MatMul have an entry in weight_loads. Weights
      // that are graph inputs or computed by an activation are shared between products as they
      // are.
      const bool duplicate = weight_duplication && weight_loads.contains(w);
      pairs.emplace_back(i, duplicate ? DuplicateWeight(w) : w);
    }
  }
  // Without this the loop below would not run, and ZERO_BUFFER would be registered as the product.
  if (pairs.empty()) {
    std::ostringstream tile;
    tile << T;
    throw std::logic_error("MatMul '" + n.output.id +
                           "': no input and weight blocks pair up for tile " + tile.str());
  }

  // A Float32 product is computed from two-byte operands, other products from one-byte ones. s is
  // thus the operand's element size in bytes, and it scales the column offsets and the inner
  // width.
  const bool bf16on = n.output.type == ir::DataType::Float32;
  const uint64_t s = bf16on ? 2 : 1;
  const uint64_t c_w = static_cast<uint64_t>(CeilDiv(static_cast<int32_t>(s) * W, arch.channels));
  const uint64_t ch = static_cast<uint64_t>(arch.channels);
  const bool input_batched = HasLetter(n.input.shape, 'N');
  const bool data_batched = HasLetter(n.data.shape, 'N');
  instructions::IdGen& ids = *emitter.code().id_gen;
  // The first product starts from ZERO_BUFFER with accumulate off. Later ones take the preceding
  // product's destination as acc, and just the last destination is registered after the loop. The
  // products must stay in this chain, or partial sums are lost.
  buffer::ABuf acc = buffer::ZERO_BUFFER;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const MMOutput& in_block = pairs[k].first;
    const MMOutput& w_block = pairs[k].second;
    CHECK(std::holds_alternative<buffer::DBuf>(in_block.buf));
    CHECK(std::holds_alternative<buffer::WBuf>(w_block.buf));
    const mm::MMTile& ti = in_block.tile;
    const mm::MMTile& tw = w_block.tile;
    const int32_t batch_off_in = static_cast<int32_t>(T.batch_start - ti.batch_start);
    const int32_t batch_off_w = static_cast<int32_t>(T.batch_start - tw.batch_start);
    CHECK_GE(batch_off_in, 0);
    CHECK_GE(batch_off_w, 0);
    // A block holds its own rows only, one word column after the other: a band below the first
    // is read from its own first row, with its height as the column stride.
    const uint64_t in_rows = ti.height;
    const uint64_t w_rows = tw.height;
    // Words to skip to reach the tile's first batch inside the block. With 32 channels, two-byte
    // elements and W 256, c_w is 16, so batch 3 of a 128-row block starts at 3 * 128 * 16 = 6144.
    // An operand without 'N' has no batches to skip.
    const uint64_t b_in = input_batched ? static_cast<uint64_t>(batch_off_in) * in_rows * c_w : 0;
    const uint64_t b_w = data_batched ? static_cast<uint64_t>(batch_off_w) * w_rows * c_w : 0;
    uint64_t c_in = 0;
    uint64_t c_wt = 0;
    // The wider block has to be entered at the first column of the narrower one, so at most one of
    // the two offsets is non-zero. An input block at column 0 paired with a weight block at column
    // 64 skips 64 * 2 / 32 = 4 word columns, which is 512 words for 128 input rows.
    if (ti.position.x < tw.position.x) {
      c_in = in_rows * ((tw.position.x - ti.position.x) * s / ch);
    } else if (tw.position.x < ti.position.x) {
      c_wt = ((ti.position.x - tw.position.x) * s / ch) * w_rows;
    }
    instructions::MatMul mm;
    mm.dest = ids.NewBuffer<buffer::ACC>();
    mm.acc = acc;
    mm.ibuf = std::get<buffer::DBuf>(in_block.buf);
    mm.wbuf = std::get<buffer::WBuf>(w_block.buf);
    mm.input_stride = static_cast<uint32_t>(in_rows);
    mm.weight_stride = static_cast<uint32_t>(w_rows);
    mm.oh = static_cast<uint32_t>(T.height);
    mm.ow = static_cast<uint32_t>(T.width);
    mm.ih = static_cast<uint32_t>(T.height);
    // Only the columns present in both blocks are summed, and the narrower block gives their
    // number. The limit W covers blocks whose tile is wider than the matrix.
    const int32_t min_width =
        std::min({static_cast<int32_t>(ti.width), static_cast<int32_t>(tw.width), W});
    mm.iw = static_cast<uint32_t>(min_width * static_cast<int32_t>(s));
    mm.batch = input_batched ? static_cast<uint32_t>(T.batch_count) : 1;
    mm.w_batch = data_batched ? static_cast<uint32_t>(T.batch_count) : 1;
    mm.accumulate = k > 0;
    mm.bf16on = bf16on;
    mm.tile_off_in = static_cast<uint32_t>(b_in + (T.position.y - ti.position.y) + c_in);
    // Weight rows correspond to output columns, so the row offset within the weight block is the
    // tile's column minus the block's row. The input offset above uses rows on both sides.
    mm.tile_off_w = static_cast<uint32_t>(b_w + (T.position.x - tw.position.y) + c_wt);
    mm.loc = MakeLocation(n.output, 0);
    mm.loc.b_st = static_cast<int32_t>(T.batch_start);
    mm.loc.pos_x = static_cast<int32_t>(T.position.x);
    mm.loc.pos_y = static_cast<int32_t>(T.position.y);
    mm.loc.width = static_cast<int32_t>(T.width);
    mm.loc.height = static_cast<int32_t>(T.height);
    mm.id = ids.NewInstrId();
    mm.batch_index = batch;
    acc = emitter.EmitCached(emitter.matmul, mm);
  }
  mm_outputs[n.output.id].push_back(MMOutput{acc, T});
}

// Regroups columns into batches, or back, without moving data through a special instruction. That
// works because a column group is a whole number of words, which the check enforces: with 32
// channels, n.width must be a multiple of 16.
void CompileVisitorMatMulBf16::operator()(const ir::ConvertMatMulLayout& n) {
  FatalCheckEq(
      "n.width % (arch.channels / sizeof(uint16_t)) == 0",
      static_cast<uint64_t>(n.width) % (static_cast<uint64_t>(arch.channels) / sizeof(uint16_t)),
      uint64_t{0}, "Non NOP Convert layout not supported yet");
  if (!n.invert) {
    for (const MMOutput& b : GetOutChecked(n.input.id)) {
      std::vector<MMOutput>& out = mm_outputs[n.output.id];
      // Several output tiles may list the same input block, and this handler runs once for each of
      // them. The comparison by tile keeps the block from being registered twice. Its tile stays
      // in the input's terms; InOperandTerms translates it when a MatMul reads it.
      const bool known =
          std::any_of(out.begin(), out.end(), [&](const MMOutput& o) { return o.tile == b.tile; });
      if (!known) out.push_back(b);
    }
    return;
  }
  const mm::MMTile& T = current_dependency.out_tile;
  const std::vector<MMOutput>& ins = mm_outputs.at(n.input.id);
  const uint64_t width = static_cast<uint64_t>(n.width);
  const uint64_t groups = static_cast<uint64_t>(n.num_columns);
  // Output batch b holds the column groups num_columns x b + first .. num_columns x b + last
  // of the input's batches.
  std::vector<DBuf> merged;
  for (uint64_t b = T.batch_start; b < T.batch_start + T.batch_count; ++b) {
    // The half-open range of input batches that make up this output batch. With 12 groups of 64
    // columns and a tile covering columns 0 to 768, output batch 1 takes input batches 12 up to
    // but not including 24. A block that reaches outside the range is skipped as a whole.
    const uint64_t lo = groups * b + T.position.x / width;
    const uint64_t hi = groups * b + (T.position.x + T.width) / width;
    for (const MMOutput& input : ins) {
      if (input.tile.batch_start < lo || input.tile.batch_start + input.tile.batch_count > hi) {
        continue;
      }
      // Rows stay where they are: a row band of the output joins the input blocks of its rows.
      const mm::MMTile& in = input.tile;
      if (in.position.y >= T.position.y + T.height || T.position.y >= in.position.y + in.height) {
        continue;
      }
      if (in.position.y != T.position.y || in.height != T.height) {
        std::ostringstream text;
        text << "Layout conversion '" << n.output.id << "': tile " << T << " joins block " << in
             << " of other rows";
        throw std::logic_error(text.str());
      }
      CHECK(std::holds_alternative<buffer::DBuf>(input.buf));
      merged.push_back(std::get<DBuf>(input.buf));
    }
  }
  CHECK(!merged.empty()) << "Empty input tiles for inverted ConvertMatMulLayout";
  // One block needs no joining and is passed on as it is. For several, the merge relies on the
  // activation that produced them having written each at its place in the joined tile, which is
  // the conversion_offset computed in the ActInternal handler.
  DBuf result = merged.front();
  if (merged.size() > 1) {
    // The joined tile holds its batches one after another, each of the tile's words per row.
    const uint64_t words = T.width * 2 / static_cast<uint64_t>(arch.channels);
    result = emitter.EmitMergeSubTiles(merged, static_cast<int32_t>(T.height),
                                       static_cast<int32_t>(T.batch_count * words), batch);
  }
  mm_outputs[n.output.id].push_back(MMOutput{result, T});
}

// Runs the transpose as a reshaper program that is first loaded into weight memory. The whole
// input must be in one data memory block: more than one block is fatal, and a block in another
// memory makes std::get throw.
void CompileVisitorMatMulBf16::operator()(const ir::Transpose& n) {
  const auto p = parameter::GetParam<parameter::ReshaperParameter>(params, n.output.id);
  const int32_t program_rows =
      static_cast<int32_t>(p.code_size / (2 * static_cast<uint64_t>(arch.channels)));
  const WBuf code_buf = emitter.EmitLoadWeight(
      static_cast<int32_t>(static_cast<uint32_t>(p.offset & 0xFFFFFFFFu)), program_rows, batch);
  const std::vector<MMOutput>& inputs = mm_outputs.at(n.input.id);
  FatalCheckEq("inputs.size() == 1", inputs.size(), size_t{1},
               "Only single tile input supported right now");
  const DBuf in = std::get<DBuf>(inputs.front().buf);
  instructions::IdGen& ids = *emitter.code().id_gen;
  // The size in words of the whole output tensor rather than of the current tile, in keeping with
  // the single-block input.
  const int32_t dest_size =
      CeilDiv(n.output.shape.size * ElementSize(n.output.type), arch.channels);
  for (const reshaper::PermutatorRun& r : p.runs) {
    instructions::RunReshaper run;
    run.dest_buf = ids.NewBuffer<buffer::DATA>();
    run.input_buf = in;
    run.code_buf = code_buf;
    // The arguments are positional, so their order must not change. They carry the destination
    // size, the run's input and output offsets, a zero, the index of the run's last instruction,
    // the iteration length and the two step sizes.
    run.reshaper_args = {dest_size,
                         static_cast<int32_t>(static_cast<uint32_t>(r.offset_in)),
                         static_cast<int32_t>(static_cast<uint32_t>(r.offset_out)),
                         0,
                         static_cast<int32_t>(r.instrs.size()) - 1,
                         static_cast<int32_t>(r.it_len),
                         static_cast<int32_t>(r.step_in),
                         static_cast<int32_t>(r.step_out)};
    run.loc = MakeLocation(n.output, 0);
    run.id = ids.NewInstrId();
    run.batch_index = batch;
    mm_outputs[n.output.id].push_back(
        MMOutput{emitter.EmitCached(emitter.run_reshaper, run), current_dependency.out_tile});
  }
}

// Takes the maximum of each row. Blocks are grouped into bands of equal rows and batches, and each
// band is reduced over its column strips. The bands' results are then written at their own places
// in the output tile and merged if there are several.
void CompileVisitorMatMulBf16::operator()(const ir::MatReduceMax& n) {
  const mm::MMTile& out_tile = current_dependency.out_tile;
  FatalCheckEq("n.input.shape.rank == 3", n.input.shape.rank, 3, "Only allowed for 3D matrices");
  if (const size_t found = mm_outputs.count(n.input.id); found == 0) {
    LOG(FATAL) << "Check failed: mm_outputs.count(n.input.id) > 0 (" << found
               << " vs. 0) Expected to find outputs from " << n.input.id;
  }
  const DestMem in_mem = memory_allocations_.at(n.input.id);
  const DestMem out_alloc = memory_allocations_.at(n.output.id);
  CHECK_EQ(out_alloc, DestMem::D_MEM) << "Currently only DMEM output is supported for MatReduceMax";
  const std::vector<MMOutput> blocks = GetOutChecked(n.input.id);
  if (blocks.empty()) {
    std::ostringstream tile;
    tile << out_tile;
    throw std::logic_error("MatReduceMax '" + n.output.id + "': tile " + tile.str() +
                           " needs no block of '" + n.input.id + "'");
  }
  debug::Location loc = MakeLocation(n.output, 0);
  loc.b_st = static_cast<int32_t>(out_tile.batch_start);
  loc.pos_x = static_cast<int32_t>(out_tile.position.x);
  loc.pos_y = static_cast<int32_t>(out_tile.position.y);
  instructions::IdGen& ids = *emitter.code().id_gen;
  const auto reduce = [&](const BufferVariant& ibuf, uint32_t rows, uint32_t stride, uint32_t bytes,
                          uint32_t batches, uint64_t offset) {
    instructions::Bf16MatReduceMax r;
    r.dest = ids.NewBuffer<buffer::DATA>();
    r.ibuf = ibuf;
    r.istride = stride;
    r.ostride = 0;
    r.ih = rows;
    r.iw = bytes;
    r.batch = batches;
    r.offset = static_cast<uint32_t>(offset);
    r.id = ids.NewInstrId();
    r.batch_index = batch;
    r.loc = loc;
    return emitter.EmitCached(emitter.bf16_mat_reduce_max, r);
  };
  // The blocks of one row band and batch range, one per column strip: a row's maximum is
  // the maximum over all of them.
  std::vector<std::vector<MMOutput>> bands;
  for (const MMOutput& b : blocks) {
    const auto same = [&](const std::vector<MMOutput>& band) {
      const mm::MMTile& f = band.front().tile;
      return f.batch_start == b.tile.batch_start && f.batch_count == b.tile.batch_count &&
             f.position.y == b.tile.position.y && f.height == b.tile.height;
    };
    const auto band = std::find_if(bands.begin(), bands.end(), same);
    if (band == bands.end()) {
      bands.push_back({b});
    } else {
      band->push_back(b);
    }
  }
  std::vector<BufferVariant> reduced;
  for (std::vector<MMOutput>& band : bands) {
    std::sort(band.begin(), band.end(), [](const MMOutput& a, const MMOutput& b) {
      return a.tile.position.x < b.tile.position.x;
    });
    const mm::MMTile& in_tile = band.front().tile;
    CHECK_GE(in_tile.batch_start, out_tile.batch_start);
    // Each batch of the band's maxima takes the output tile's rows, from its first row: H words
    // unless the maximum is cut in row bands too.
    const uint64_t place = (in_tile.batch_start - out_tile.batch_start) * out_tile.height +
                           (in_tile.position.y - std::min(in_tile.position.y, out_tile.position.y));
    const auto ibuf_of = [&](const MMOutput& b) {
      return in_mem == DestMem::W_MEM ? BufferVariant{std::get<WBuf>(b.buf)}
                                      : BufferVariant{std::get<DBuf>(b.buf)};
    };
    // One maximum per strip, every lane of a row's word holding it, the results of a group of
    // strips one after another in one buffer of at most a bank; then the maximum over those
    // words, all batches of the band read as rows, and so on until one remains.
    struct Pending {
      BufferVariant ibuf;
      uint32_t rows, stride, bytes, batches;
    };
    std::vector<Pending> items;
    for (const MMOutput& b : band) {
      items.push_back(
          {ibuf_of(b), static_cast<uint32_t>(b.tile.height), static_cast<uint32_t>(b.tile.height),
           static_cast<uint32_t>(2 * b.tile.width), static_cast<uint32_t>(b.tile.batch_count)});
    }
    // A block's words lie a column of its own rows apart, and the unit writes each batch's
    // maxima that far apart too: the band's rows, which are the output's H only where the
    // scores are not cut in rows (and only then does a band span more than one batch). So the
    // maxima of two strips fit one bank: a band of several strips holds at most half a bank
    // of rows.
    const uint64_t span = in_tile.batch_count * in_tile.height;
    // At least two strips per group are needed for the loop below to end, as groups of one would
    // leave the list the same length. With groups of 4, 7 strips become 2 buffers, then 1, and the
    // reduction after the loop yields the result.
    const size_t group = std::max<size_t>(
        2, static_cast<size_t>(static_cast<uint64_t>(arch.data_mem_bank_size) / span));
    while (items.size() > 1) {
      std::vector<Pending> next;
      for (size_t first = 0; first < items.size(); first += group) {
        const size_t count = std::min(group, items.size() - first);
        // A strip left alone has nothing to be joined with, so it moves on to the next round
        // unreduced, with its own rows, stride and batches.
        if (count == 1) {
          next.push_back(items[first]);
          continue;
        }
        std::vector<DBuf> maxima;
        for (size_t k = 0; k < count; ++k) {
          const Pending& p = items[first + k];
          // The k-th strip writes its maxima from word k * span, so in the joined buffer they
          // stand side by side as word columns of span rows.
          const BufferVariant m = reduce(p.ibuf, p.rows, p.stride, p.bytes, p.batches, k * span);
          CHECK(std::holds_alternative<buffer::DBuf>(m));
          maxima.push_back(std::get<DBuf>(m));
        }
        const DBuf joined = emitter.EmitMergeSubTiles(maxima, static_cast<int32_t>(span),
                                                      static_cast<int32_t>(count), batch);
        // The joined buffer is described as a single batch with span rows and count words per row.
        // Its batches have become rows, which keeps their maxima apart in the next reduction.
        // Reading whole words is right because each lane of a word repeats the row's maximum.
        next.push_back({joined, static_cast<uint32_t>(span), static_cast<uint32_t>(span),
                        static_cast<uint32_t>(count) * static_cast<uint32_t>(arch.channels), 1});
      }
      items = std::move(next);
    }
    const Pending& last = items.front();
    // This last reduction is needed for a single strip too, since nothing has been reduced when
    // the loop is skipped. It is the one that writes at the band's place in the output tile; the
    // earlier ones write at offsets of their own buffers.
    reduced.push_back(reduce(last.ibuf, last.rows, last.stride, last.bytes, last.batches, place));
  }
  if (reduced.size() == 1) {
    mm_outputs[n.output.id].push_back(MMOutput{reduced.front(), out_tile});
    return;
  }
  std::vector<DBuf> parts;
  for (const BufferVariant& bred : reduced) {
    CHECK(std::holds_alternative<buffer::DBuf>(bred));
    parts.push_back(std::get<DBuf>(bred));
  }
  // The reduced blocks fill the output tile: its rows for each of its batches.
  const DBuf merged = emitter.EmitMergeSubTiles(parts, static_cast<int32_t>(out_tile.height),
                                                static_cast<int32_t>(out_tile.batch_count), batch);
  mm_outputs[n.output.id].push_back(MMOutput{merged, out_tile});
}

// Translates the graph's broadcast kind into the instruction's code, in which row and column are
// exchanged for both operands: I1_BCAST_COL becomes I1_BCAST_ROW, for example. Other values become
// 0. Code that tests n.broadcast_type directly, such as per_row_residual, must use the
// untranslated names.
int32_t CompileVisitorMatMulBf16::ActBroadcastCode(uint32_t broadcast_type) {
  switch (broadcast_type) {
    case ir::ActInternal::I0_BCAST_ROW:
      return ir::ActInternal::I0_BCAST_COL;
    case ir::ActInternal::I0_BCAST_COL:
      return ir::ActInternal::I0_BCAST_ROW;
    case ir::ActInternal::I1_BCAST_ROW:
      return ir::ActInternal::I1_BCAST_COL;
    case ir::ActInternal::I1_BCAST_COL:
      return ir::ActInternal::I1_BCAST_ROW;
    default:
      return 0;
  }
}

// Emits one activation instruction per input block, each writing to its place in the output tile,
// and merges the pieces when there are several. The instruction depends on where the input lies:
// accumulator input uses ActRegular, or ActResidual with a residual, and the other supported cases
// use ActResidualNoAcc.
void CompileVisitorMatMulBf16::operator()(const ir::ActInternal& n) {
  const mm::MMTile& cur = current_dependency.out_tile;
  const std::string& id = n.output.id;
  const auto tile_text = [](const mm::MMTile& t) {
    std::ostringstream os;
    os << t;
    return os.str();
  };
  const std::vector<MMOutput> blocks = GetOutChecked(n.input.id);
  if (blocks.empty()) {
    throw std::logic_error("ActInternal '" + id + "': tile " + tile_text(cur) +
                           " needs no block of '" + n.input.id + "'");
  }
  const DestMem out_mem = memory_allocations_.at(id);

  const bool exp_en = n.op == ir::ActInternalOp::Exp;
  const bool inverse_en = n.op == ir::ActInternalOp::Inv;
  const bool sqrt_en = n.op == ir::ActInternalOp::Sqrt;
  const bool mul_enable =
      n.op == ir::ActInternalOp::Square || n.residual_op == ir::ActInternalResidualOp::ResidualMul;
  // Subtraction is carried out as an addition with the sign of the second operand flipped.
  const bool flip_sign1 = n.has_residual && n.residual_op == ir::ActInternalResidualOp::ResidualSub;
  const bool add_before_act = n.has_residual && n.residual_before_act;
  const instructions::ActApproxBf16Type act_type = n.approx_op;
  const int32_t lut_off = static_cast<int32_t>(n.offset);
  const int32_t H = n.output.shape.DimOf('H');
  const int32_t bcast_type = ActBroadcastCode(n.broadcast_type);
  const bool per_row_residual = n.has_residual && n.broadcast_type == ir::ActInternal::I1_BCAST_COL;

  // The look-up table of an approximation or of exp, sqrt and 1/x.
  uint16_t lut_scale = 0;
  uint16_t lut_zp = 0;
  // Plain activations have no table, so no parameter record is looked up for them and they are
  // given the zero weight buffer.
  const bool has_table =
      n.approx_op != instructions::ActApproxBf16Type::None || exp_en || sqrt_en || inverse_en;
  int32_t table_addr = 0;
  int32_t table_words = 0;
  if (has_table) {
    const auto p = parameter::GetParam<parameter::ActResidualBf16Parameter>(params, id);
    table_addr =
        static_cast<int32_t>(static_cast<uint32_t>(p.offset) + static_cast<uint32_t>(p.lut_off));
    table_words = static_cast<int32_t>(p.word_size);
    lut_scale = p.lut_scale;
    lut_zp = p.lut_zp;
  }
  const auto param_for = [&](const std::vector<BufferVariant>& beside) {
    return has_table ? ParamFor(table_addr, table_words, beside) : buffer::W_ZERO_BUFFER;
  };

  // An inverting layout conversion reads each batch of this output at the place the batch takes
  // inside the inverted layout.
  int32_t conversion_offset = 0;
  // Stays at zero unless the output feeds an inverting conversion. The conversion itself emits no
  // move, so this activation must already write its batches where the joined tile expects them.
  for (const std::string& c : relations.consumers.at(id)) {
    const auto* convert = relations.ops.at(c).get<ir::ConvertMatMulLayout>();
    if (convert == nullptr || !convert->invert) continue;
    FatalCheckEq("relations.consumers.at(n.output.id).size() == 1",
                 relations.consumers.at(id).size(), size_t{1},
                 "If Act goes into ConvertMatMulLayout it can only have 1 consumer");
    std::optional<mm::MMTile> convert_out_tile;
    // Searches the conversion's planned tiles for the one that reads the current tile. There must
    // be exactly one, because the block is written once and can have a place in just one joined
    // tile.
    for (const mm::MMTileDependency& d : tiling.at(convert->output.id)) {
      for (const mm::MMTile& t : d.in_tiles.at(convert->input.id)) {
        if (!(t == cur)) continue;
        CHECK(!convert_out_tile.has_value())
            << "Multiple convert matmul out tiles found for " << cur;
        convert_out_tile = d.out_tile;
      }
    }
    CHECK(convert_out_tile.has_value()) << "Could not find ConvertMMLayout consumer tile";
    // Input batch b is column group b mod num_columns of output batch b / num_columns; the
    // joined tile holds, batch after batch, the groups of its columns.
    const int64_t groups = convert->num_columns;
    const int64_t width = convert->width;
    CHECK(groups > 0 && width > 0) << "Empty column groups in " << convert->output.id;
    const int64_t out_batch = static_cast<int64_t>(cur.batch_start) / groups;
    const int64_t tile_groups = static_cast<int64_t>(convert_out_tile->width) / width;
    // With 12 groups of 64 columns, input batch 14 and a joined tile starting at batch 0 and
    // column 0 with width 768: out_batch is 1 and tile_groups 12, so inner_batch is 1 * 12 + 2 - 0
    // = 14. At 128 rows and 32 channels the offset becomes 128 * 14 * 64 * 2 / 32 = 7168 words.
    const int32_t inner_batch = static_cast<int32_t>(
        (out_batch - static_cast<int64_t>(convert_out_tile->batch_start)) * tile_groups +
        static_cast<int64_t>(cur.batch_start) % groups -
        static_cast<int64_t>(convert_out_tile->position.x) / width);
    CHECK_GE(inner_batch, 0) << "Expected inner batch to be >= 0";
    // The joined tile holds each batch in its own rows: those of a row band where the rows
    // were cut.
    const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(H), convert_out_tile->height);
    const int32_t words =
        static_cast<int32_t>(static_cast<uint32_t>(rows) * static_cast<uint32_t>(inner_batch) *
                             static_cast<uint32_t>(convert->width));
    conversion_offset = words * 2 / arch.channels;
  }

  instructions::IdGen& ids = *emitter.code().id_gen;
  // Pieces of a tile go through the sub-tile cache, as they do for loads. The number of results
  // equals the number of blocks, so a single result is one emitted through the main emitter.
  instructions::CachedCodeEmitter& cache = blocks.size() > 1 ? sub_tiles_ : emitter;
  const auto fresh_dest = [&]() -> BufferVariant {
    if (out_mem == DestMem::W_MEM) return ids.NewBuffer<buffer::WEIGHT>();
    return ids.NewBuffer<buffer::DATA>();
  };
  const auto location = [&](const mm::MMTile& t) {
    debug::Location loc = MakeLocation(n.output, 0);
    loc.b_st = static_cast<int32_t>(t.batch_start);
    loc.pos_x = static_cast<int32_t>(t.position.x);
    loc.pos_y = static_cast<int32_t>(t.position.y);
    loc.width = static_cast<int32_t>(t.width);
    loc.height = static_cast<int32_t>(t.height);
    return loc;
  };
  // The residual form: an accumulator first input gives ActResidual, a weight-memory one
  // ActResidualNoAcc. `stride` is the rows of the buffers read from data or weight memory: a
  // block's word columns, and each batch of a per-row residual, lie that far apart; the
  // output's H unless the blocks are row bands.
  const auto residual_form = [&](const mm::MMTile& t, int32_t osub, int32_t res_offset,
                                 int32_t stride, const BufferVariant& i0, auto& record) {
    // The destination has to exist before the parameter buffer is chosen: if it lies in weight
    // memory, param_for must count it among the buffers used beside the table.
    record.dest = fresh_dest();
    record.param_buf = param_for({record.dest, i0});
    record.i0h = static_cast<int32_t>(t.height);
    record.i0w = static_cast<int32_t>(2 * t.width);
    record.out_stride = static_cast<int32_t>(cur.height);
    record.osub_off = osub;
    record.loc = location(t);
    record.id = ids.NewInstrId();
    record.batch_index = batch;
    instructions::ActResidual::ActResidualMatMulImpl impl;
    impl.aux0 = std::holds_alternative<WBuf>(record.dest) ? 1 : 0;
    impl.act_type = act_type;
    impl.i0s = stride;
    impl.lut_scale = lut_scale;
    impl.lut_zp = lut_zp;
    impl.lut_off = lut_off;
    impl.exp_en = exp_en;
    impl.inverse_en = inverse_en;
    impl.sqrt_en = sqrt_en;
    impl.add_before_act = add_before_act;
    impl.mul_enable = mul_enable;
    impl.flip_sign0 = false;
    impl.flip_sign1 = flip_sign1;
    impl.res_offset = res_offset;
    impl.res_input_sub_tile_offset = 0;
    impl.int32_to_fp32_en = false;
    impl.b = static_cast<uint32_t>(t.batch_count);
    impl.bcast_type = bcast_type;
    record.impl = impl;
  };
  // Input without an accumulator: i0 comes from weight memory and i1 from data memory. A missing
  // operand is replaced by the zero buffer of its memory, so the same form serves a lone input
  // from either side and a weight input with a residual.
  const auto no_acc = [&](const mm::MMTile& t, int32_t osub, WBuf i0, DBuf i1, int32_t res_offset) {
    instructions::ActResidualNoAcc r;
    residual_form(t, osub, res_offset, static_cast<int32_t>(t.height), i0, r);
    r.i0_buf = i0;
    r.i1_buf = i1;
    return cache.EmitCached(cache.act_residual_no_acc, r);
  };

  const DestMem in_mem = memory_allocations_.at(n.input.id);
  std::vector<BufferVariant> results;
  for (const MMOutput& input : blocks) {
    const mm::MMTile& t = input.tile;
    const int32_t osub =
        static_cast<int32_t>(MatMulActSubTileOffset(cur, t, n.output.shape, conversion_offset));
    if (!n.has_residual) {
      switch (in_mem) {
        case DestMem::A_MEM: {
          CHECK(std::holds_alternative<buffer::ABuf>(input.buf))
              << "Input0 to " << id << " is not on AMEM";
          CHECK(n.op != ir::ActInternalOp::Square)
              << "Input of accmem cannot be directly fed to x^2 operation";
          instructions::ActRegular r;
          r.dest = fresh_dest();
          r.param_buf = param_for({r.dest});
          r.input_buf = std::get<buffer::ABuf>(input.buf);
          r.height = static_cast<int32_t>(t.height);
          r.width = static_cast<int32_t>(2 * t.width);
          r.out_stride = static_cast<int32_t>(cur.height);
          r.osub_off = osub;
          r.loc = location(t);
          r.id = ids.NewInstrId();
          r.batch_index = batch;
          instructions::ActRegular::ActRegularMatMulImpl impl;
          impl.aux = std::holds_alternative<WBuf>(r.dest);
          impl.act_type = act_type;
          impl.lut_scale = lut_scale;
          impl.lut_zp = lut_zp;
          impl.lut_off = lut_off;
          impl.exp_en = exp_en;
          impl.inverse_en = inverse_en;
          impl.sqrt_en = sqrt_en;
          impl.flip_sign = false;
          impl.int32_to_fp32_en = false;
          impl.input_stride = static_cast<uint32_t>(H);
          impl.b = static_cast<uint32_t>(t.batch_count);
          r.impl = impl;
          results.push_back(cache.EmitCached(cache.act_regular, r));
          break;
        }
        case DestMem::D_MEM:
          CHECK(std::holds_alternative<buffer::DBuf>(input.buf))
              << "Input0 to " << id << " is not on DMEM";
          results.push_back(no_acc(t, osub, buffer::W_ZERO_BUFFER, std::get<DBuf>(input.buf), 0));
          break;
        case DestMem::W_MEM:
          CHECK(std::holds_alternative<buffer::WBuf>(input.buf))
              << "Input0 to " << id << " is not on WMEM";
          results.push_back(no_acc(t, osub, std::get<WBuf>(input.buf), buffer::D_ZERO_BUFFER, 0));
          break;
      }
      continue;
    }
    CHECK_EQ(memory_allocations_.at(n.residual.id), DestMem::D_MEM)
        << id << ": Residual branch of Act must be in D_MEM";
    // A residual over one bank (a table of the output's shape) comes in several blocks, all
    // of them listed for every tile; the input block reads the one that holds its columns.
    // A residual of one value per row (a row maximum) serves every column strip of its rows.
    std::vector<MMOutput> residual_blocks = GetOutChecked(n.residual.id);
    if (residual_blocks.size() > 1) {
      std::erase_if(residual_blocks, [&](const MMOutput& r) {
        const mm::MMTile& rt = r.tile;
        const bool columns_held =
            per_row_residual ||
            (rt.position.x <= t.position.x && t.position.x + t.width <= rt.position.x + rt.width);
        return !columns_held || rt.position.y > t.position.y ||
               rt.position.y + rt.height < t.position.y + t.height ||
               rt.batch_start > t.batch_start ||
               rt.batch_start + rt.batch_count < t.batch_start + t.batch_count;
      });
    }
    if (residual_blocks.size() != 1) {
      FailCheckValues("residual_blocks.size() == 1", residual_blocks.size(), size_t{1},
                      "Only 1 residual block at a time is allowed");
    }
    const MMOutput& residual_block = residual_blocks.front();
    CHECK(std::holds_alternative<buffer::DBuf>(residual_block.buf))
        << "Input1 to " << id << " is not on DMEM";
    const mm::MMTile& res_tile = residual_block.tile;
    CHECK_GE(t.batch_start, res_tile.batch_start);
    // A single residual block skipped the filter above, so its start is checked here. Otherwise
    // the differences used for res_offset could go below zero.
    if ((!per_row_residual && t.position.x < res_tile.position.x) ||
        t.position.y < res_tile.position.y) {
      throw std::logic_error("ActInternal '" + id + "': residual block " + tile_text(res_tile) +
                             " starts right of or below input block " + tile_text(t) + " of tile " +
                             tile_text(cur));
    }
    const int32_t Wr = n.residual.shape.DimOf('W');
    // A residual without an 'H' dimension counts as having one row.
    const int32_t Hr = n.residual.shape.DimOf('H', 1);
    // A residual of one row (a bias) is read again for every row. A block of a row band holds
    // its own rows per word column.
    const int32_t res_row = Hr == 1 ? 0 : static_cast<int32_t>(t.position.y - res_tile.position.y);
    const int32_t res_rows = std::min(Hr, static_cast<int32_t>(res_tile.height));
    // Word columns skipped, times the rows per column, plus the row. With 32 channels, a residual
    // 256 wide and 128 rows high, an input one batch and 64 columns in gives (16 * 1 + 4) * 128 =
    // 2560. For a one-row bias the factor is 1, so column 64 is word 4. A per-row residual adds no
    // column term because it serves each strip with the same word.
    const int32_t res_offset =
        (CeilDiv(2 * Wr, arch.channels) *
             static_cast<int32_t>(t.batch_start - res_tile.batch_start) +
         (per_row_residual
              ? 0
              : static_cast<int32_t>(2 * (t.position.x - res_tile.position.x)) / arch.channels)) *
            res_rows +
        res_row;
    // The limit on sharing a residual buffer is applied when the output also goes to data memory.
    // An output in weight memory reads the residual block directly.
    const DBuf i1 = out_mem == DestMem::D_MEM ? ResidualFor(std::get<DBuf>(residual_block.buf), cur)
                                              : std::get<DBuf>(residual_block.buf);
    switch (in_mem) {
      case DestMem::A_MEM: {
        CHECK(std::holds_alternative<buffer::ABuf>(input.buf))
            << "Input0 to " << id << " is not on AMEM";
        instructions::ActResidual r;
        // The accumulator is read by rows; only the residual's rows are strided (a bias row
        // is not).
        const int32_t stride = Hr == 1 ? H : static_cast<int32_t>(res_tile.height);
        residual_form(t, osub, res_offset, stride, input.buf, r);
        r.i0_buf = std::get<buffer::ABuf>(input.buf);
        r.i1_buf = i1;
        results.push_back(cache.EmitCached(cache.act_residual, r));
        break;
      }
      case DestMem::W_MEM:
        CHECK(std::holds_alternative<buffer::WBuf>(input.buf))
            << "Input0 to " << id << " is not on WMEM";
        results.push_back(no_acc(t, osub, std::get<WBuf>(input.buf), i1, res_offset));
        break;
      // The residual already takes the data memory operand, and the form without an accumulator
      // reads its other operand from weight memory. Two data memory inputs therefore cannot be
      // expressed.
      case DestMem::D_MEM:
        LOG(FATAL) << "Unsupported Act.input_0 memory: " << in_mem;
    }
  }

  if (results.size() == 1) {
    mm_outputs[id].push_back(MMOutput{results.front(), cur});
    return;
  }
  const int32_t oH = static_cast<int32_t>(cur.height);
  // Words per row of the merged tile, batches side by side: 2 batches of 256 columns at 32
  // channels give 2 * 16 = 32.
  const int32_t oW = static_cast<int32_t>(cur.batch_count) *
                     CeilDiv(2 * static_cast<int32_t>(cur.width), arch.channels);
  BufferVariant merged;
  if (out_mem == DestMem::W_MEM) {
    std::vector<WBuf> parts;
    for (const BufferVariant& act_b : results) {
      CHECK(std::holds_alternative<buffer::WBuf>(act_b));
      parts.push_back(std::get<WBuf>(act_b));
    }
    merged = emitter.EmitMergeWeightSubTiles(parts, oH, oW, batch);
  } else {
    std::vector<DBuf> parts;
    for (const BufferVariant& act_b : results) {
      CHECK(std::holds_alternative<buffer::DBuf>(act_b));
      parts.push_back(std::get<DBuf>(act_b));
    }
    merged = emitter.EmitMergeSubTiles(parts, oH, oW, batch);
  }
  mm_outputs[id].push_back(MMOutput{merged, cur});
}

// Shares one load of a parameter table among instructions with the same address, size and batch
// index. It also records which weight buffers those instructions use beside it, so that the table
// is not tied to more buffers than there are weight memory banks.
WBuf CompileVisitorMatMulBf16::ParamFor(int32_t addr, int32_t words,
                                        const std::vector<BufferVariant>& beside) {
  std::set<WBuf> mine;
  for (const BufferVariant& b : beside) {
    if (const auto* w = std::get_if<WBuf>(&b)) mine.insert(*w);
  }
  const auto key = std::make_tuple(addr, words, batch);
  auto found = param_loads_.find(key);
  if (found == param_loads_.end()) {
    found = param_loads_.emplace(key, SharedParam{emitter.EmitLoadWeight(addr, words, batch), {}})
                .first;
  }
  SharedParam& load = found->second;
  std::set<WBuf> joined = load.beside;
  joined.insert(mine.begin(), mine.end());
  // The table needs a bank as well, hence strictly less: with 4 banks it may be shared beside up
  // to 3 distinct buffers. A load with nothing recorded beside it is taken whatever the count,
  // since a fresh load would be no better.
  if (static_cast<int64_t>(joined.size()) < arch.weight_mem_banks || load.beside.empty()) {
    load.beside = std::move(joined);
    return load.buf;
  }
  instructions::CodeEmitter<instructions::InstructionVariant>& code = emitter.code();
  // The new load is created and appended directly instead of going through EmitLoadWeight. It
  // replaces the shared entry, so later callers build on the new buffer while earlier instructions
  // keep the old one.
  const instructions::LoadWeight fresh = code.createLoadWeight(addr, words, batch, 0, 0, 0, 0);
  code.insertAt(fresh, code.program_order.end());
  load = SharedParam{fresh.dest, std::move(mine)};
  return load.buf;
}

// Limits how many output tiles read one residual buffer. With 8 data memory banks the first 8
// tiles share the original, the ninth triggers a reload, and that copy serves tiles 9 to 16. A
// tile that asks again, as it does for each of its input blocks, gets the buffer it was given
// before.
DBuf CompileVisitorMatMulBf16::ResidualFor(DBuf block, const mm::MMTile& out) {
  SharedResidual& load =
      residual_loads_.try_emplace(block, SharedResidual{block, 0, {}}).first->second;
  if (const auto read = load.read_by.find(out); read != load.read_by.end()) return read->second;
  if (load.served < static_cast<int64_t>(arch.data_mem_banks)) {
    ++load.served;
    load.read_by.emplace(out, load.buf);
    return load.buf;
  }
  instructions::CodeEmitter<instructions::InstructionVariant>& code = emitter.code();
  const instructions::MatMulLoadTile* first = nullptr;
  // Looks for the load that filled the original block, since its record holds all that is needed
  // to repeat it. The search runs over the whole program, but just when the current buffer has
  // used up its share.
  for (const auto& entry : code.instructions) {
    const auto* lt = std::get_if<instructions::MatMulLoadTile>(&entry.second.first);
    if (lt != nullptr && lt->dest == block) {
      first = lt;
      break;
    }
  }
  // A residual that no tile load wrote, such as a computed one, cannot be repeated this way, and
  // its block stays shared.
  if (first == nullptr) return block;
  // A copy of the original record with its own destination and instruction id. Address, strides
  // and offsets stay the same, so the res_offset computed by the caller is valid for the new
  // buffer too.
  instructions::MatMulLoadTile fresh = *first;
  instructions::IdGen& ids = *code.id_gen;
  fresh.dest = ids.NewBuffer<buffer::DATA>();
  fresh.id = ids.NewInstrId();
  code.insertAt(fresh, code.program_order.end());
  load.buf = fresh.dest;
  load.served = 1;
  load.read_by.emplace(out, load.buf);
  return load.buf;
}

// Converts between element types block by block. Int32 input is read from the accumulator and
// converted by a regular activation; other input is read from data memory and takes two
// ConvertType instructions per block. The pieces are merged into one block for the output tile.
void CompileVisitorMatMulBf16::operator()(const ir::ConvertType& n) {
  const mm::MMTile& cur = current_dependency.out_tile;
  const auto p = parameter::GetParam<parameter::NodeParameter>(params, n.output.id);
  const std::vector<MMOutput> blocks = GetOutChecked(n.input.id);
  if (blocks.empty()) {
    std::ostringstream tile;
    tile << cur;
    throw std::logic_error("ConvertType '" + n.output.id + "': tile " + tile.str() +
                           " needs no block of '" + n.input.id + "'");
  }
  const bool out_w = memory_allocations_.at(n.output.id) == DestMem::W_MEM;
  const bool is_signed = n.input.type == ir::DataType::Int8 || n.output.type == ir::DataType::Int8;
  const bool bf16_to_i8 = n.input.type == ir::DataType::BrainFloat16;
  const bool from_int32 = n.input.type == ir::DataType::Int32;
  const int32_t param_addr = static_cast<int32_t>(static_cast<uint32_t>(p.offset & 0xFFFFFFFFu));
  const int32_t param_words = from_int32 ? 8 : 4;
  instructions::IdGen& ids = *emitter.code().id_gen;
  const auto fresh_dest = [&]() -> BufferVariant {
    if (out_w) return ids.NewBuffer<buffer::WEIGHT>();
    return ids.NewBuffer<buffer::DATA>();
  };
  std::vector<BufferVariant> pieces;
  for (const MMOutput& b : blocks) {
    const mm::MMTile& t = b.tile;
    debug::Location loc = MakeLocation(n.output, 0);
    loc.b_st = static_cast<int32_t>(t.batch_start);
    loc.pos_x = static_cast<int32_t>(t.position.x);
    loc.pos_y = static_cast<int32_t>(t.position.y);
    loc.width = static_cast<int32_t>(t.width);
    loc.height = static_cast<int32_t>(t.height);
    const int32_t osub = static_cast<int32_t>(MatMulActSubTileOffset(cur, t, n.output.shape, 0));
    if (from_int32) {
      instructions::ActRegular r;
      r.dest = fresh_dest();
      r.param_buf = ParamFor(param_addr, param_words, {r.dest});
      r.input_buf = std::get<buffer::ABuf>(b.buf);
      r.height = static_cast<int32_t>(t.height);
      r.width = static_cast<int32_t>(2 * t.width);
      r.out_stride = static_cast<int32_t>(t.height);
      r.osub_off = osub;
      r.loc = loc;
      r.id = ids.NewInstrId();
      r.batch_index = batch;
      instructions::ActRegular::ActRegularMatMulImpl impl;
      impl.aux = out_w;
      impl.int32_to_fp32_en = true;
      impl.input_stride = 0;
      impl.b = static_cast<uint32_t>(t.batch_count);
      r.impl = impl;
      pieces.push_back(emitter.EmitCached(emitter.act_regular, r));
      continue;
    }
    const DBuf in = std::get<DBuf>(b.buf);
    // The words of a row at one byte per element, which is half of those at two bytes, rounded up.
    // With 32 channels, 256 columns take 16 words at two bytes and 8 at one; 48 columns take 3,
    // which gives 2.
    const int32_t half = CeilDiv(CeilDiv(2 * static_cast<int32_t>(t.width), arch.channels), 2);
    // Each pass handles one half, selected by ch_half, and has its own destination buffer. Both
    // pieces enter the merge, so neither is a complete result by itself.
    for (const bool ch_half : {false, true}) {
      instructions::ConvertType c;
      c.dest = fresh_dest();
      c.ibuf = in;
      c.pbuf = ParamFor(param_addr, param_words, {c.dest, in});
      c.i_stride = half;
      c.o_stride = static_cast<int32_t>(t.height);
      c.in_h = half;
      c.in_w = static_cast<int32_t>(t.height);
      c.is_signed = is_signed;
      c.ch_half = ch_half;
      c.bcast_dmem = false;
      c.bf16_to_i8 = bf16_to_i8;
      c.loc = loc;
      c.id = ids.NewInstrId();
      c.batch_index = batch;
      pieces.push_back(emitter.EmitCached(emitter.convert_type, c));
    }
  }
  const BufferVariant merged =
      MergeXBufVec(emitter, out_w, pieces, static_cast<int32_t>(cur.height),
                   CeilDiv(2 * static_cast<int32_t>(cur.width), arch.channels) *
                       static_cast<int32_t>(cur.batch_count),
                   batch);
  mm_outputs[n.output.id].push_back(MMOutput{merged, cur});
}

// Emits no instruction: the conversion from Float32 happens in the input load and the one to
// Float32 in the output store. The whole list is assigned rather than appended, so running once
// per tile does not register blocks twice. It picks up the blocks compiled so far, so the input
// tile has to come first.
void CompileVisitorMatMulBf16::operator()(const ir::Cast& n) {
  mm_outputs[n.output.id] = mm_outputs[n.input.id];
}

// Writes a tensor to external memory if an OutputNode consumes it, and otherwise does nothing. A
// call walks the blocks registered for the tensor so far, not merely the tile of `d`.
void CompileVisitorMatMulBf16::StoreOutputs(const mm::MMTileDependency& d) {
  const ir::Tensor o = d.op.Visit(GetTensor{});
  const std::vector<std::string>& consumers = relations.consumers.at(o.id);
  const bool leaves_subgraph = std::any_of(
      consumers.begin(), consumers.end(),
      [&](const std::string& consumer) { return relations.ops.at(consumer).is<ir::OutputNode>(); });
  if (!leaves_subgraph) return;
  const std::vector<MMOutput>& blocks = mm_outputs.at(o.id);
  // The memory of the blocks is checked in a pass of its own, so that a misplaced block throws
  // before any store of this call is emitted.
  for (const MMOutput& block : blocks) {
    if (!std::holds_alternative<DBuf>(block.buf)) {
      throw std::logic_error("Expected previous outputs to be in data mem");
    }
  }
  const auto* cast = relations.ops.at(o.id).get<ir::Cast>();
  // For such a cast the buffer still holds two-byte values while external memory takes four-byte
  // ones. Addresses and s.w therefore use e = 4, but the words per row in the buffer are counted
  // at 2 * width.
  const bool bf16_to_fp32 = cast != nullptr && cast->input.type == ir::DataType::BrainFloat16 &&
                            cast->output.type == ir::DataType::Float32;
  const int64_t e = ElementSize(o.type);
  const Nhw x = Extents(o);
  instructions::IdGen& ids = *emitter.code().id_gen;
  for (const MMOutput& block : blocks) {
    const mm::MMTile& T = block.tile;
    const int32_t width = static_cast<int32_t>(T.width);
    const int64_t c = bf16_to_fp32 ? CeilDiv(2 * width, arch.channels)
                                   : CeilDiv(static_cast<int32_t>(e) * width, arch.channels);
    for (uint64_t b = T.batch_start; b < T.batch_start + T.batch_count; ++b) {
      instructions::MatMulStoreTile s;
      s.databuf = std::get<DBuf>(block.buf);
      s.bufferAddr = bf16_emit::Address32(
          io_output_offset.at(o.id) + static_cast<int64_t>(b) * x.h * x.w * e +
          MatMulLayoutByteAddr(arch.channels, static_cast<int32_t>(e), T, static_cast<int32_t>(x.h),
                               static_cast<int32_t>(x.w)));
      s.h = static_cast<int32_t>(T.height);
      s.w = static_cast<int32_t>(e) * width;
      // The strides differ because the buffer holds just the tile's rows, while external memory
      // has the rows of the full tensor.
      s.istride = static_cast<int32_t>(T.height);
      s.ostride = static_cast<int32_t>(x.h);
      s.y_offset = static_cast<int32_t>(T.position.y);
      // Batches follow one another in the buffer, T.height * c words each. For 128 rows, 256
      // two-byte columns and 32 channels, c is 16 and the tile's third batch starts at word 2 *
      // 128 * 16 = 4096.
      s.subtile_offset = static_cast<int32_t>((b - T.batch_start) * T.height * c);
      s.bf16_to_fp32 = bf16_to_fp32;
      s.is_spill = false;
      s.batch_index = batch;
      s.loc = MakeLocation(o, 0);
      s.loc.b_st = static_cast<int32_t>(b);
      s.loc.pos_x = static_cast<int32_t>(T.position.x);
      s.loc.pos_y = static_cast<int32_t>(T.position.y);
      s.loc.width = width;
      s.loc.height = static_cast<int32_t>(T.height);
      s.id = ids.NewInstrId();
      // The cache does not compare addresses: a store of the same block to another output
      // (two graph outputs computed alike) is kept, not taken for the first one's.
      const auto kept = emitter.matmul_store_tile.find(s);
      if (kept != emitter.matmul_store_tile.end() && kept->bufferAddr != s.bufferAddr) {
        emitter.code().insertAt(s, emitter.code().program_order.end());
        continue;
      }
      emitter.EmitCached(emitter.matmul_store_tile, s);
    }
  }
}

}  // namespace nyra::compile
