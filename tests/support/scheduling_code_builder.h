// Builds small virtual codes for the scheduling tests: each call appends one instruction with
// the next instruction id and returns the buffer it writes, drawn from the code's own generator.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/code.h"

namespace nyra::compile::schedule::test_code {

using buffer::ABuf;
using buffer::DBuf;
using buffer::SBuf;
using buffer::WBuf;
using buffer::XBuf;
using instructions::InstrId;
using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

class CodeBuilder {
 public:
  Code code;

  DBuf LoadTile(int32_t h = 2, int32_t w = 3, std::vector<DBuf> duplicates = {}) {
    instructions::LoadTile i;
    i.dest = NewData();
    i.h = h;
    i.w = w;
    i.duplicates = std::move(duplicates);
    return Append(i).dest;
  }
  WBuf LoadWeight(int32_t count = 4, std::vector<WBuf> duplicates = {}) {
    instructions::LoadWeight i;
    i.dest = NewWeight();
    i.count = count;
    i.duplicates = std::move(duplicates);
    return Append(i).dest;
  }
  // acc unset starts a new accumulation; otherwise the convolution continues acc's chain.
  ABuf Conv(DBuf data, WBuf weights, ABuf acc = {}, int32_t toh = 2, int32_t tow = 2) {
    return ConvLike<instructions::Convolution>(data, weights, acc, toh, tow);
  }
  ABuf DWConv(DBuf data, WBuf weights, ABuf acc = {}) {
    return ConvLike<instructions::DWConvolution>(data, weights, acc, 2, 2);
  }
  ABuf MatMul(DBuf data, WBuf weights, ABuf acc = {}) {
    instructions::MatMul i;
    i.dest = NewAcc();
    i.acc = acc;
    i.accumulate = acc.id != 0;
    i.ibuf = data;
    i.wbuf = weights;
    i.batch = 1;
    i.oh = 2;
    i.ow = 64;
    return Append(i).dest;
  }
  // An ActRegular from acc into a new data buffer (or into `dest` when given).
  DBuf Act(ABuf acc, WBuf params, DBuf dest = {}) {
    instructions::ActRegular i;
    i.dest = dest.id != 0 ? dest : NewData();
    i.input_buf = acc;
    i.param_buf = params;
    i.height = 2;
    i.width = 2;
    return std::get<DBuf>(Append(i).dest);
  }
  DBuf ActResidual(ABuf acc, DBuf second, WBuf params) {
    instructions::ActResidual i;
    i.dest = NewData();
    i.i0_buf = acc;
    i.i1_buf = second;
    i.param_buf = params;
    i.i0h = 2;
    i.i0w = 2;
    return std::get<DBuf>(Append(i).dest);
  }
  DBuf ActResidualNoAcc(WBuf first, DBuf second, WBuf params) {
    instructions::ActResidualNoAcc i;
    i.dest = NewData();
    i.i0_buf = first;
    i.i1_buf = second;
    i.param_buf = params;
    i.i0h = 2;
    i.i0w = 2;
    return std::get<DBuf>(Append(i).dest);
  }
  DBuf Merge(const std::vector<DBuf>& inputs, int32_t oh = 4, int32_t ow = 2) {
    instructions::MergeSubTiles i;
    i.dest = NewData();
    for (const DBuf& b : inputs) i.inputs.push_back(b);
    i.oH = oh;
    i.oW = ow;
    return std::get<DBuf>(Append(i).dest);
  }
  void Store(DBuf data) {
    instructions::StoreTile i;
    i.databuf = data;
    Append(i);
  }
  SBuf Spill(DBuf data) {
    instructions::SpillTile i;
    i.dest_buf = code.id_gen->NewBuffer<buffer::SPILL>();
    i.databuf = data;
    i.h = 2;
    i.w = 3;
    return Append(i).dest_buf;
  }

  // Appends any instruction under the next id; returns the stored copy.
  template <typename T>
  const T& Append(T instr) {
    instr.id = code.id_gen->NewInstrId();
    code.insertAt(instr, code.program_order.end());
    return std::get<T>(code.instructions.at(instr.id).first);
  }

  InstrId Last() const { return code.program_order.back(); }
  // The id of the n-th instruction, from 0.
  InstrId At(size_t n) const {
    auto it = code.program_order.begin();
    std::advance(it, n);
    return *it;
  }

  DBuf NewData() { return code.id_gen->NewBuffer<buffer::DATA>(); }
  WBuf NewWeight() { return code.id_gen->NewBuffer<buffer::WEIGHT>(); }
  ABuf NewAcc() { return code.id_gen->NewBuffer<buffer::ACC>(); }

 private:
  template <typename T>
  ABuf ConvLike(DBuf data, WBuf weights, ABuf acc, int32_t toh, int32_t tow) {
    T i;
    i.dest = NewAcc();
    i.acc = acc;
    i.accumulate = acc.id != 0;
    i.dbuf = data;
    i.wbuf = weights;
    i.toh = toh;
    i.tow = tow;
    return Append(i).dest;
  }
};

// A built-in second-generation preset with the unit counts a test needs.
inline Arch ArchWithUnits(int conv, int dw, int act, int load_tile = 2, int store = 2,
                          int load_weight = 1) {
  Arch arch = *Arch::FromString("arch: \"AXOM180R0003\"");
  arch.convolution_unit_count = conv;
  arch.depthwise_conv_unit_count = dw;
  arch.act_unit_count = act;
  arch.tile_load_unit_count = load_tile;
  arch.tile_store_unit_count = store;
  arch.weight_load_unit_count = load_weight;
  return arch;
}

// A scheduler configuration with the options of a YAML map text; the rest keep their defaults.
inline SchedulerConfig SchedulerConfigOf(const std::string& yaml) {
  SchedulerConfig config(nullptr);
  YAML::Node node = YAML::Load(yaml);
  config.ParseYaml(node);
  return config;
}

}  // namespace nyra::compile::schedule::test_code
