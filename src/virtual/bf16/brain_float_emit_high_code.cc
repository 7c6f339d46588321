// The bf16 convolution-layout visitor's frame and its data-movement handlers: construction with
// the subgraph's memory allocations, dispatch, graph input loads, output stores, casts, type
// conversions, max pooling and upsampling, and the merge of per-half buffers.
#include "virtual/bf16/brain_float_emit_high_code.h"

#include <glog/logging.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/user_error.h"
#include "config/arch.h"
#include "ir/location.h"
#include "ir/small_channel_inputs.h"
#include "virtual/bf16/brain_float_emit_internal.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using bf16_emit::Address32;
using bf16_emit::ElementSize;
using bf16_emit::FatalCheckEq;
using bf16_emit::HasLetter;
using bf16_emit::TileHeight;
using bf16_emit::TileWidth;
using buffer::BufferVariant;
using instructions::CachedCodeEmitter;
using instructions::DBuf;
using instructions::WBuf;

// A new buffer of the kind the destination memory holds: weight or data.
BufferVariant NewDestination(CachedCodeEmitter& emitter, bool to_weight) {
  instructions::IdGen& ids = *emitter.code().id_gen;
  if (to_weight) return ids.NewBuffer<buffer::WEIGHT>();
  return ids.NewBuffer<buffer::DATA>();
}

// Merges buffers of one kind into a new buffer of that same kind. The caller picks BUF_T from the
// destination memory, and the CHECK aborts if an input is of the other kind, so data and weight
// buffers cannot be mixed in one merge.
template <typename BUF_T>
BufferVariant MergeAs(CachedCodeEmitter& emitter, const std::vector<BufferVariant>& bufs,
                      int32_t oH, int32_t oW, int32_t batch) {
  instructions::MergeSubTiles merge;
  instructions::IdGen& ids = *emitter.code().id_gen;
  if constexpr (std::is_same_v<BUF_T, WBuf>) {
    merge.dest = ids.NewBuffer<buffer::WEIGHT>();
  } else {
    merge.dest = ids.NewBuffer<buffer::DATA>();
  }
  merge.id = ids.NewInstrId();
  for (const BufferVariant& buf : bufs) {
    CHECK(std::holds_alternative<BUF_T>(buf));
    merge.inputs.push_back(std::get<BUF_T>(buf));
  }
  merge.oH = oH;
  merge.oW = oW;
  merge.batch_index = batch;
  // The result is the buffer EmitCached hands back, not merge.dest: when an equal merge is already
  // cached, the new destination id is not the one that holds the data.
  return std::get<BUF_T>(emitter.EmitCached(emitter.merge_sub_tiles, merge));
}

}  // namespace

// A single buffer is returned as it is, without an instruction, so a caller with an odd piece at
// the end needs no special case. With more than one, `weight` must match the kind the buffers
// already have.
BufferVariant MergeXBufVec(CachedCodeEmitter& emitter, bool weight,
                           const std::vector<BufferVariant>& bufs, int32_t oH, int32_t oW,
                           int32_t batch) {
  if (bufs.size() == 1) return bufs.front();
  if (weight) return MergeAs<WBuf>(emitter, bufs, oH, oW, batch);
  return MergeAs<DBuf>(emitter, bufs, oH, oW, batch);
}

// Memory destinations are computed once, from the subgraph's relations and not from
// graph_relations, and validated before a handler can run. The handlers then look their tensor up
// with at().
CompileVisitorBf16::CompileVisitorBf16(const Arch& arch, const CCfg& ccfg, Relations& relations,
                                       const NodeParameterMap& params,
                                       instructions::CachedCodeEmitter& emitter,
                                       const IoOffsetMap& io_offset,
                                       const IoOffsetMap& io_output_offset, int32_t weight_copies,
                                       std::map<int32_t, int32_t>& weight_copy_next, int32_t batch,
                                       const Relations& graph_relations)
    : CompileVisitor(arch, ccfg, relations, params, emitter, io_offset, io_output_offset,
                     weight_copies, weight_copy_next, batch, graph_relations),
      memory_allocations_(ComputeMemoryAllocations(relations)) {
  ValidateMemoryAllocations(memory_allocations_, relations);
}

void CompileVisitorBf16::Compile(const Dependencies& d) { CompileWith(*this, d); }

// Loads the tile of a graph input and records one piece per channel block, in channel order. That
// order matters because later handlers index pieces by position: convolution pairs piece i with
// pack entry k0 + i. The branches differ in how the host lays the channels out and whether float32
// is converted.
void CompileVisitorBf16::operator()(const ir::Var& node) {
  const ir::Tensor& t = node.output;
  DestMem alloc = memory_allocations_.at(t.id);
  if (t.type == ir::DataType::Float32) {
    // A float32 input is converted to bf16 while it is loaded: it goes where its casts go.
    std::set<DestMem> all_allocs;
    // The casts emit no code of their own, so their destination has to be honoured here, by the
    // load. A consumer that is not a cast would expect float32 data, which is not kept.
    for (const std::string& consumer : relations.consumers.at(t.id)) {
      CHECK(relations.ops.at(consumer).is<ir::Cast>())
          << "Multiple Var with conversions can only go to Cast node";
      all_allocs.insert(memory_allocations_.at(consumer));
    }
    // Several casts to the same memory collapse into one set entry and pass. Casts to different
    // memories fail, as one load has one destination, and so does an input without consumers,
    // which leaves the set empty.
    FatalCheckEq("all_allocs.size() == 1", all_allocs.size(), size_t{1},
                 "Multiple memory destinations have been detected for Var " + t.id);
    alloc = *all_allocs.begin();
  }
  if (!HasLetter(t, 'C')) LOG(FATAL) << "MatMul not supported with this visitor";
  CHECK(alloc == DestMem::D_MEM) << "Only DMEM destination currently supported for Conv layout";

  const int64_t C = t.shape.DimOf('C');
  const int64_t H = t.shape.DimOf('H');
  const int64_t W = t.shape.DimOf('W');
  const int64_t e = ElementSize(t.type);
  const int64_t ch = arch.channels;
  const Tile& window = deps.itile;
  const int64_t sx = window.start_x;
  const int64_t sy = window.start_y;
  const int32_t h = TileHeight(window);
  const int32_t w = TileWidth(window);
  const int64_t off = io_offset.at(t.id);
  // Small inputs are stored packed, pixel after pixel, instead of in planes. The limit depends on
  // the type: with 64 channels, an integer input of 63 is small and one of 64 is not, while for
  // the other types 4 is the largest small count.
  const bool is_integer = t.type == ir::DataType::UInt8 || t.type == ir::DataType::Int8;
  const bool small = is_integer ? C < ch : C <= 4;
  // Asked of the whole graph with the same call the convolution uses to choose its small-channel
  // plan. The two answers must agree, or the convolution would read a layout that the load did not
  // produce.
  const bool dup = small_ch::IsSmallChannelsNode(graph_relations, arch, t.id);
  const bool fp32 = t.type == ir::DataType::Float32;

  std::vector<StructuredOutput>& recorded = outputs[t.id];
  const auto load = [&](int64_t addr, int64_t d, bool duplicate, bool fp32_to_bf16,
                        bool ch_half_zero, int32_t block) {
    const DBuf loaded = emitter.EmitCached(
        emitter.load_tile,
        emitter.code().createLoadTile(Address32(addr), h, w, static_cast<int32_t>(d),
                                      static_cast<int32_t>(W), duplicate, MakeLocation(t, block),
                                      batch, fp32_to_bf16, false, ch_half_zero));
    StructuredOutput piece;
    piece.outs.push_back(Output{loaded, deps});
    recorded.push_back(std::move(piece));
  };

  if (!fp32 && small) {
    load(((W * sy + sx) * C * e + off) * (arch.a_width / 8), C * e, dup, false, false, 0);
    return;
  }
  // Planar layout: a block holds ch bytes per pixel, thus ch / e channels, and its H * W pixels
  // lie together. With ch = 64 and bf16 (e = 2), C = 64 gives two blocks, and block 1 starts H * W
  // * 64 bytes after block 0.
  if (!fp32) {
    const int64_t blocks = C / (ch / e);
    for (int64_t b = 0; b < blocks; ++b) {
      load(off + (b * H * W + W * sy + sx) * ch, ch, false, false, false, static_cast<int32_t>(b));
    }
    return;
  }
  // Packed float32 pixels take C * 4 bytes, so both the start address and the row depth use that
  // size. The load duplicates and converts in one step.
  if (small && dup) {
    load(off + (W * sy + sx) * C * 4, C * 4, true, true, false, 0);
    return;
  }
  // Two external blocks of channels / 4 float32 channels become one bf16 block.
  const int64_t pad_base = ch / 4;
  if (C < pad_base) {
    // Less than one external block: the input lies packed, C values per pixel; the load
    // converts them and zeroes the rest of the block.
    load(off + (W * sy + sx) * C * 4, C * 4, false, true, true, 0);
    return;
  }
  // The planar loads below work in whole external blocks of ch / 4 channels, and the divisions
  // there would drop a remainder, so other counts are refused before a load is emitted.
  if (C % pad_base != 0) {
    FailCheck("ich % pad_base == 0",
              "Expected input channels to be a multiple of (arch.channels / 4), not " +
                  std::to_string(C));
  }
  // Rounds up to pairs of external blocks. With ch = 64 and C = 48 there are 3 blocks of 16
  // channels and (3 + 1) / 2 = 2 loads: the first takes 128 bytes per pixel, the last the
  // remaining 64.
  const int64_t loads = (C / pad_base + 1) / 2;
  int64_t remaining = C;
  for (int64_t k = 0; k < loads; ++k) {
    const bool last = k == loads - 1;
    const int64_t d = last ? 4 * remaining : 4 * (ch / 2);
    // Load k starts at external plane 2 * k, each plane being ch bytes per pixel. When the last
    // load has one external block left (4 * remaining <= ch), it fills half a bf16 block and the
    // other half is zeroed. For C = 48 and ch = 64 that is load 1, with 4 * 16 = 64.
    load(off + (2 * k * H * W + W * sy + sx) * ch, d, dup, true, last && 4 * remaining <= ch,
         static_cast<int32_t>(2 * k));
    remaining -= 2 * pad_base;
  }
}

// Stores the tile of d.op's tensor when an output node consumes it, and does nothing otherwise. It
// reads the pieces the node's handler recorded in `outputs`, so it has to run after that handler
// for the same tile.
void CompileVisitorBf16::StoreOutputs(const Dependencies& d) {
  const ir::Tensor t = d.op.Visit(GetTensor{});
  const std::vector<std::string>& consumers = relations.consumers.at(t.id);
  const bool leaves_subgraph = std::any_of(
      consumers.begin(), consumers.end(),
      [&](const std::string& consumer) { return relations.ops.at(consumer).is<ir::OutputNode>(); });
  if (!leaves_subgraph) return;

  const std::vector<StructuredOutput>& pieces = outputs[t.id];
  // Checked for all pieces before the first store is emitted, so a failure leaves no half-written
  // output in the program.
  for (const StructuredOutput& piece : pieces) {
    if (!std::holds_alternative<DBuf>(piece.outs.at(0).buf)) {
      // A cut can leave a graph output's producer in another memory: the host's network
      // reaches this, so it fails the compile rather than the process.
      throw std::logic_error("Expected final outputs to be in data mem");
    }
  }
  // The Cast handler only passes bf16 buffers on under a new name. Its conversion to float32 is
  // therefore done here, by the store, which must recognise the cast from the tensor's producer.
  const ir::InternalNodeVariant& producer = relations.ops.at(t.id);
  const auto* cast = producer.get<ir::Cast>();
  const bool to_fp32 = cast != nullptr && cast->input.type == ir::DataType::BrainFloat16 &&
                       cast->output.type == ir::DataType::Float32;
  if (!HasLetter(t, 'C')) LOG(FATAL) << "Unsupported MatMul layout for this visitor";

  const int64_t H = t.shape.at(2);
  const int64_t W = t.shape.at(3);
  const int64_t ch = arch.channels;
  const int64_t plane = H * W * ch;
  // Each piece is stored as its buffer holds it: a concatenation's part made for a wider tile
  // than the concatenation's writes its extra rows and columns too, with the values the
  // neighbouring tiles write there.
  const auto store = [&](DBuf src, const Tile& held, int64_t plane_index, bool ch_half) {
    const int32_t h = TileHeight(held);
    const int32_t w = TileWidth(held);
    // Byte position of the tile's first pixel within a plane, at ch bytes per pixel: start_y = 2,
    // start_x = 3 and W = 10 give pixel 23, thus 23 * ch.
    const int64_t base = (int64_t{held.start_y} * W + held.start_x) * ch;
    const int64_t off = io_output_offset.at(t.id);
    // A plane past one batch element of the output holds only the padding of the tensor
    // inside, which the host does not read back; stored, it would land on the next element.
    if (output_batch_span != nullptr) {
      // A plane is skipped when its start reaches the span. With a span of three planes, index 2
      // is still stored and index 3 is not. A tensor without an entry is stored in full.
      const auto span = output_batch_span->find(t.id);
      if (span != output_batch_span->end() && plane_index * plane >= span->second) return;
    }
    instructions::StoreTile s;
    s.databuf = src;
    s.bufferAddr = Address32(((base + plane_index * plane + off) * arch.a_width) / 8);
    s.h = h;
    s.w = w;
    // The two strides differ on purpose: rows go W pixels apart in the output, while in the buffer
    // they are packed at the width of the held tile.
    s.stride = static_cast<int32_t>(W);
    s.loc = MakeLocation(t, 0);
    s.loc.deps = d;
    s.id = emitter.code().id_gen->NewInstrId();
    s.batch_index = batch;
    s.input_stride = w;
    s.tile_depth = arch.channels;
    s.ch_half = ch_half;
    s.bf16_to_fp32 = to_fp32;
    // The cache does not compare addresses; an equal store to another address writes the same
    // data to a second place and is kept (as on the integer path).
    const auto kept = emitter.store_tile.find(s);
    // A cached store with another address would swallow this one, so it is inserted at the end of
    // the program directly, past the cache. An equal store to the same address goes on to
    // EmitCached.
    if (kept != emitter.store_tile.end() && kept->bufferAddr != s.bufferAddr) {
      emitter.code().insertAt(s, emitter.code().program_order.end());
      return;
    }
    emitter.EmitCached(emitter.store_tile, s);
  };
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Output& piece = pieces[k].outs.at(0);
    const DBuf src = std::get<DBuf>(piece.buf);
    const Tile& held = HeldTile(d.otile, piece);
    const int64_t index = static_cast<int64_t>(k);
    if (!to_fp32) {
      store(src, held, index, false);
      continue;
    }
    // A bf16 piece holds ch / 2 channels, which as float32 need 2 * ch bytes per pixel, hence two
    // planes. Piece 1 goes to planes 2 and 3, the second with ch_half set. If the second plane is
    // all padding, the span test in `store` drops it.
    store(src, held, 2 * index, false);
    store(src, held, 2 * index + 1, true);
  }
}

// Emits no instruction: the output gets the same buffers as the input. The float32 to bf16
// conversion happens in the Var load and the reverse in StoreOutputs. The list is copied, not
// moved, because other consumers of the input still look it up.
void CompileVisitorBf16::operator()(const ir::Cast& node) {
  if (node.input.id == node.output.id) return;
  std::vector<StructuredOutput> copy = outputs[node.input.id];
  outputs[node.output.id] = std::move(copy);
}

// Three paths, by input type. Int32 accumulators and the remaining integer inputs hold ch channels
// per piece and split into up to two half-block pieces; bf16 inputs hold ch / 2 and are joined in
// pairs. Parameters come from the node's weight blob, one load per full channel block, shared by
// its halves.
void CompileVisitorBf16::operator()(const ir::ConvertType& n) {
  const ir::Tensor& out = n.output;
  const DestMem alloc = memory_allocations_.at(out.id);
  const bool to_w = alloc == DestMem::W_MEM;
  // A reference into `outputs`, held while `record` adds entries to the same map. The loops below
  // rely on such insertions leaving existing values in place.
  const std::vector<StructuredOutput>& inputs = outputs.at(n.input.id);
  const std::string& in_id = n.input.id;
  const auto param = parameter::GetParam<parameter::NodeParameter>(params, out.id);
  const int64_t base = static_cast<int32_t>(static_cast<uint32_t>(param.offset & 0xFFFFFFFFu));
  if (!HasLetter(out, 'C')) {
    LOG(FATAL) << "Unsupported compilation of ConvertType with MatMul layout";
  }
  const int64_t ch = arch.channels;
  const int64_t c_out = out.shape.DimOf('C');
  const int32_t oh = TileHeight(deps.otile);
  const int32_t ow = TileWidth(deps.otile);
  const int32_t ih = TileHeight(deps.itile);
  instructions::IdGen& ids = *emitter.code().id_gen;
  const size_t count = inputs.size();
  const auto record = [&](BufferVariant buf) {
    StructuredOutput piece;
    piece.outs.push_back(Output{buf, deps});
    outputs[out.id].push_back(std::move(piece));
  };
  // Channel halves of piece k: two, or one when the rest of the output fits into one half.
  const auto halves = [&](int64_t k) { return c_out - k * ch <= ch / 2 ? 1 : 2; };
  const auto convert = [&](DBuf ibuf, WBuf pbuf, bool is_signed, bool ch_half, bool bf16_to_i8,
                           int32_t position) {
    instructions::ConvertType c;
    c.dest = NewDestination(emitter, to_w);
    c.ibuf = ibuf;
    c.pbuf = pbuf;
    c.i_stride = ow;
    c.o_stride = ow;
    c.in_h = ih;
    c.in_w = ow;
    c.is_signed = is_signed;
    c.ch_half = ch_half;
    c.bcast_dmem = false;
    c.bf16_to_i8 = bf16_to_i8;
    c.loc = MakeLocation(out, position);
    c.id = ids.NewInstrId();
    c.batch_index = batch;
    return emitter.EmitCached(emitter.convert_type, c);
  };

  if (n.input.type == ir::DataType::Int32) {
    for (size_t k = 0; k < count; ++k) {
      const StructuredOutput& piece = inputs[k];
      // One buffer per piece is required. A convolution whose tile is split into several sub-tiles
      // records several accumulators in one piece, and such an input is refused here.
      FatalCheckEq("inputs.at(in_id).outputs.size() == 1", outputs.at(in_id)[k].outs.size(),
                   size_t{1}, "");
      const buffer::ABuf acc = std::get<buffer::ABuf>(piece.outs[0].buf);
      const int64_t kk = static_cast<int64_t>(k);
      const WBuf p = emitter.EmitLoadWeight(Address32(base + 8 * ch * kk), 8, batch);
      // j numbers the output halves across pieces. With ch = 64 and c_out = 96, piece 0 gives j =
      // 0 and 1; piece 1 has 96 - 64 = 32 channels left, which fit one half, so it gives j = 2
      // alone. An odd j selects the second half.
      for (int64_t j = 2 * kk; j < 2 * kk + halves(kk); ++j) {
        instructions::ActRegular act;
        act.dest = NewDestination(emitter, to_w);
        act.param_buf = p;
        act.input_buf = acc;
        act.height = oh;
        act.width = ow;
        act.loc = MakeLocation(out, static_cast<int32_t>(j));
        act.id = ids.NewInstrId();
        act.batch_index = batch;
        act.out_stride = ow;
        act.osub_off = 0;
        instructions::ActRegular::ActRegularBf16Impl impl;
        impl.aux = to_w ? 1 : 0;
        // No activation is applied: the instruction serves here just to scale the accumulator with
        // the loaded parameters and turn int32 into floating point.
        impl.act_type = ir::ActApproxBf16Type::None;
        impl.ch_half = j % 2 == 1;
        impl.ch_dconv = false;
        impl.int32_to_fp32_en = true;
        act.impl = impl;
        record(emitter.EmitCached(emitter.act_regular, act));
      }
    }
    return;
  }
  if (n.input.type == ir::DataType::BrainFloat16) {
    const bool is_signed = out.type == ir::DataType::Int8;
    // Rounds up so that an odd last piece gets its own group. For count = 3, group 0 converts two
    // pieces and group 1 takes min(2, 3 - 2) = 1. The unsigned subtraction cannot wrap, since 2 *
    // g stays below count.
    for (size_t g = 0; g < (count + 1) / 2; ++g) {
      const WBuf p =
          emitter.EmitLoadWeight(Address32(base + 4 * ch * static_cast<int64_t>(g)), 4, batch);
      std::vector<BufferVariant> converted;
      for (size_t j = 0; j < std::min<size_t>(2, count - 2 * g); ++j) {
        const StructuredOutput& s_out = inputs[2 * g + j];
        FatalCheckEq("s_out.outputs.size() == 1", s_out.outs.size(), size_t{1}, "");
        // Both halves carry position g because together they form one output block. In the other
        // paths each half is a recorded piece of its own and gets its own position j.
        converted.push_back(convert(std::get<DBuf>(s_out.outs[0].buf), p, is_signed, j == 1, true,
                                    static_cast<int32_t>(g)));
      }
      record(MergeXBufVec(emitter, to_w, converted, oh, ow, batch));
    }
    return;
  }
  // Signed if either side is Int8, as this path also serves conversions whose output is an integer
  // type.
  const bool is_signed = n.input.type == ir::DataType::Int8 || out.type == ir::DataType::Int8;
  for (size_t k = 0; k < count; ++k) {
    FatalCheckEq("inputs.at(in_id).outputs.size() == 1", outputs.at(in_id)[k].outs.size(),
                 size_t{1}, "");
    const DBuf ibuf = std::get<DBuf>(inputs[k].outs[0].buf);
    const int64_t kk = static_cast<int64_t>(k);
    const WBuf p = emitter.EmitLoadWeight(Address32(base + 4 * ch * kk), 4, batch);
    for (int64_t j = 2 * kk; j < 2 * kk + halves(kk); ++j) {
      record(convert(ibuf, p, is_signed, j % 2 == 1, false, static_cast<int32_t>(j)));
    }
  }
}

// Pools each buffer of each piece separately, so the output has the same pieces and the same
// number of buffers per piece as the input, and channel order is kept.
void CompileVisitorBf16::operator()(const ir::MaxPool2d& node) {
  if (node.output.type != ir::DataType::BrainFloat16) {
    // Integer pooling left in a second-generation graph is the integer handler's.
    CompileVisitor::operator()(node);
    return;
  }
  const std::vector<StructuredOutput>& pieces = outputs.at(node.input.id);
  instructions::IdGen& ids = *emitter.code().id_gen;
  for (size_t k = 0; k < pieces.size(); ++k) {
    StructuredOutput pooled;
    for (const Output& o : pieces[k].outs) {
      // A piece held for a wider tile is pooled whole, as on the integer path.
      const Dependencies reader = PoolReaderOfPiece(deps, o, node);
      instructions::RunMaxPoolBf16 pool;
      pool.dest = ids.NewBuffer<buffer::DATA>();
      pool.dbuf = std::get<DBuf>(o.buf);
      pool.toh = TileHeight(reader.otile);
      pool.tow = TileWidth(reader.otile);
      pool.tih = TileHeight(reader.itile);
      pool.tiw = TileWidth(reader.itile);
      pool.pool_aux = pool.tiw;  // the input row stride
      pool.tpad = reader.top;
      pool.lpad = reader.left;
      pool.ph = node.kernel_h;
      pool.pw = node.kernel_w;
      pool.ys = node.strides.h;
      pool.xs = node.strides.w;
      pool.acc = BF16_MIN_VAL;
      pool.signed_input = node.input.type == ir::DataType::Int8;
      pool.loc = MakeLocation(node.output, static_cast<int32_t>(k));
      pool.id = ids.NewInstrId();
      pool.batch_index = batch;
      // Recorded with `reader`, from which the extents above were taken, and not with deps: for a
      // piece held for a wider tile, deps would describe a smaller tile than the buffer holds.
      pooled.outs.push_back(Output{emitter.EmitCached(emitter.run_max_pool_bf16, pool), reader});
    }
    outputs[node.output.id].push_back(std::move(pooled));
  }
}

// Scales every piece with one shared parameter load that holds the row table followed by the
// column table.
void CompileVisitorBf16::operator()(const ir::UpsamplingFp& node) {
  const auto p = parameter::GetParam<parameter::UpsamplingParameter>(params, node.output.id);
  // Table sizes are turned from bytes into weight rows of arch.channels bytes. With 64 channels,
  // 8-byte entries, 32 row and 16 column entries, this is 48 * 8 / 64 = 6 rows, and the column
  // table starts at row 32 * 8 / 64 = 4. The row table has to fill whole rows for that offset to
  // be exact.
  const int32_t table_rows = (p.height_entries + p.width_entries) * p.entry_size / arch.channels;
  const WBuf tables = emitter.EmitLoadWeight(static_cast<int32_t>(p.offset), table_rows, batch);
  // The column table starts this many loaded rows after the row table.
  const int32_t col_off = p.height_entries * p.entry_size / arch.channels;
  const std::vector<StructuredOutput>& pieces = outputs.at(node.input.id);
  instructions::IdGen& ids = *emitter.code().id_gen;
  for (size_t k = 0; k < pieces.size(); ++k) {
    StructuredOutput scaled;
    for (const Output& o : pieces[k].outs) {
      const DBuf in = std::get<DBuf>(o.buf);
      // A concatenation's part made for a wider tile holds more rows and columns than the
      // input tile: the sources are found at their place inside it.
      const Tile& held = HeldTile(deps.itile, o);
      instructions::Upsampling up;
      up.dest = ids.NewBuffer<buffer::DATA>();
      up.param_buf = tables;
      up.in_buf = in;
      up.oH = TileHeight(deps.otile);
      up.oW = TileWidth(deps.otile);
      up.up_aux0 = TileHeight(held);  // iH
      up.in_stride = TileWidth(held);
      // Start positions are in coordinates of the whole image, for the output tile and for the
      // held input alike. Both are needed to turn an output pixel into a source position inside
      // the buffer.
      up.dim_start_h = deps.otile.start_y;
      up.dim_start_w = deps.otile.start_x;
      up.dim_off_h = held.start_y;
      up.dim_off_w = held.start_x;
      up.up_aux1 = col_off;
      up.loc = MakeLocation(node.output, static_cast<int32_t>(k));
      up.id = ids.NewInstrId();
      up.batch_index = batch;
      // Recorded with deps, unlike pooling: whatever the size of the held input, the result has
      // exactly the extents of the output tile.
      scaled.outs.push_back(Output{emitter.EmitCached(emitter.upsampling, up), deps});
    }
    outputs[node.output.id].push_back(std::move(scaled));
  }
}

}  // namespace nyra::compile
