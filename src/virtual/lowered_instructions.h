// The IP-level instruction set: the lowered program of one subgraph, with the activation-unit
// work split into setup instructions and one run instruction. The translator plug-ins read these
// structs by layout (pinned in instruction_layout.cc).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "virtual/instructions.h"

namespace nyra::compile::instructions {

// Setup instructions: `buf` is the parameter block, an offset a position inside it and
// `enable` 1 when the stage is used.

struct BiasAddSetup {
  int32_t enable = 0;
  WBuf buf;
  int32_t off = 0;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
};

namespace setup_records {

struct ActivationSetupImpl {
  int32_t type = 0;
  int32_t off = 0;
};
// Read by the first-generation translator; the others read alternative 0.
struct ActivationSetupOrvik1Impl {
  int32_t enable = 0;
  int32_t type = 0;
  int32_t off = 0;
};

}  // namespace setup_records

struct ActivationSetup {
  using ActivationSetupImpl = setup_records::ActivationSetupImpl;
  using ActivationSetupOrvik1Impl = setup_records::ActivationSetupOrvik1Impl;

  WBuf buf;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::variant<ActivationSetupImpl, ActivationSetupOrvik1Impl> params;
};

namespace setup_records {

// branch 0: zero points of input 0; 1: of input 1; 2: the leaky stage; 3: unused.
struct RequantizeSetupImpl {
  int32_t branch = 0;
  int32_t inZp = 0;
  int32_t outZp = 0;
  int32_t off = 0;
};
struct RequantizeSetupOrvik1Impl {
  int32_t branch = 0;
  int32_t enable = 0;
  int32_t inZp = 0;
  int32_t outZp = 0;
  int32_t off = 0;
};

}  // namespace setup_records

struct RequantizeSetup {
  using RequantizeSetupImpl = setup_records::RequantizeSetupImpl;
  using RequantizeSetupOrvik1Impl = setup_records::RequantizeSetupOrvik1Impl;

  WBuf buf;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::variant<RequantizeSetupImpl, RequantizeSetupOrvik1Impl> params;
};

struct ScaleSetup {
  WBuf buf;
  int32_t dim_sel = 0;
  int32_t dim_start = 0;
  int32_t dim_size = 0;
  int32_t dim_off = 0;
  int32_t offset = 0;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
};

struct RunScale {
  DBuf dest;
  DBuf input;
  int32_t oH = 0;
  int32_t oW = 0;
  int32_t in_stride = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  bool signed_input = false;
  std::vector<DBuf> duplicates;
  bool is_bf16 = false;
};

// The int8 activation pipeline.
struct RunPipeline {
  DBuf dest;
  ABuf input0;
  DBuf input1;  // id 0 for single-input activations
  int32_t pattern = 0;
  int32_t i0H = 0;
  int32_t i0W = 0;
  int32_t i1H = 0;
  int32_t i1W = 0;
  int32_t i1_off = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  bool signed_output = false;
  int32_t out_stride = 0;
  int32_t osub_off = 0;
  int32_t res_in_sub_off = 0;
  std::vector<DBuf> dup;
};

// The bf16 lookup-table stage.
struct ApproximationSetup {
  WBuf buf;
  int32_t offset = 0;
  ActApproxBf16Type enable = ActApproxBf16Type::None;  // None: no approximation
  bool offset_enable = false;
  uint16_t approx_offset = 0;
  uint16_t lut_scale = 0;
  uint16_t lut_zp = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
};

struct RunPipelineBf16 {
  BufferVariant dest;
  ABuf input0;
  DBuf input1;
  int64_t aux_buf = 0;  // a weight-buffer id, read in place of input0 when non-zero
  int32_t i0H = 0;
  int32_t i0W = 0;
  int32_t i1W = 0;
  int32_t output_stride = 0;
  int32_t i0s = 0;
  int32_t i1s = 0;
  bool ch_half = false;
  bool ch_sel_dconv = false;
  bool mul_enable = false;
  bool broad_cast_acc_mem = false;
  bool broad_cast_data_mem = false;
  bool exp_enable = false;
  bool inverse_mul_enable = false;
  bool sqrt_enable = false;
  bool aux_flag0 = false;
  bool aux_flag1 = false;
  bool offset_en = false;
  uint16_t offset = 0;
  int32_t datamem_selector = 0;
  bool approximation_enable = false;
  bool pattern_bit0 = false;
  int32_t residual_offset = 0;
  int32_t output_sub_tile_offset = 0;
  int32_t res_input_sub_tile_offset = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::vector<BufferVariant> dup;
};

struct BiasAddSetupBf16 {
  int32_t enable = 0;
  bool int32_to_fp32_en = false;
  WBuf buf;
  int32_t off = 0;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  bool ch_half = false;
};

// The bf16 pipeline on matrix-multiply results.
struct MatMulRunPipelineBf16 {
  BufferVariant dest;
  ABuf input0;
  DBuf input1;
  WBuf w_buf;  // the weight-memory input, read in place of input0 when set
  int32_t b = 0;
  int32_t i0H = 0;
  int32_t i0W = 0;
  int32_t output_stride = 0;
  int32_t i0s = 0;
  bool mul_enable = false;
  bool exp_enable = false;
  bool inverse_mul_enable = false;
  bool sqrt_enable = false;
  bool i0_bc_r = false;
  bool i0_bc_c = false;
  bool i1_bc_r = false;
  bool i1_bc_c = false;
  bool flip_sign0 = false;
  bool flip_sign1 = false;
  bool offset_en = false;
  uint16_t offset = 0;
  int32_t datamem_selector = 0;
  bool approximation_enable = false;
  bool pattern_bit0 = false;  // bit 0 of the pipeline pattern; lies in padding, moves no offset
  int32_t residual_offset = 0;
  int32_t output_sub_tile_offset = 0;
  int32_t res_input_sub_tile_offset = 0;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
  std::vector<BufferVariant> dup;
};

struct ConversionSetup {
  WBuf param;
  bool ch_half = false;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
};

// The lowered ConvertType.
struct RunConversion {
  BufferVariant dest_buf;
  DBuf input_buf;
  WBuf param_buf;
  int32_t istride = 0;
  int32_t ostride = 0;
  int32_t iheight = 0;
  int32_t iwidth = 0;
  bool is_signed = false;
  bool ch_half = false;
  bool bcast_dmem = false;
  bool bf16_to_int8 = false;
  debug::Location loc;
  InstrId id;
  InstrId id2;
  int32_t batch_index = 0;
};

using LoweredInstructionVariant =
    std::variant<LoadWeight, LoadTile, StoreTile, Convolution, BiasAddSetup, ActivationSetup,
                 RequantizeSetup, ScaleSetup, RunPipeline, RunScale, DWConvolution, RunMaxPool,
                 MergeSubTiles, ApproximationSetup, RunPipelineBf16, BiasAddSetupBf16,
                 RunMaxPoolBf16, MatMulLoadTile, MatMulLoadWeight, MatMul, MatMulStoreTile,
                 MatMulStoreWeight, Bf16MatReduceMax, MatMulRunPipelineBf16, ConversionSetup,
                 RunConversion, RunReshaper>;

// Only for printing.
using PrintableInstructionVariant =
    std::variant<LoadWeight, LoadTile, StoreTile, Convolution, ActRegular, ActResidual,
                 BiasAddSetup, ActivationSetup, RequantizeSetup, ScaleSetup, RunPipeline, RunScale,
                 DWConvolution, Upsampling, RunMaxPool, MergeSubTiles, ApproximationSetup,
                 RunPipelineBf16, BiasAddSetupBf16, RunMaxPoolBf16, Bf16MatReduceMax,
                 MatMulLoadTile, MatMulLoadWeight, MatMul, MatMulStoreTile, MatMulStoreWeight,
                 ActResidualNoAcc, ConvertType, RunReshaper>;

static_assert(std::variant_size_v<LoweredInstructionVariant> == 27);
static_assert(std::variant_size_v<PrintableInstructionVariant> == 29);

}  // namespace nyra::compile::instructions
