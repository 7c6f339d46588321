// The second-generation simulator's matrix path and bf16 scale: a reduction run of two chained
// matrix products in int8 and bf16, a matrix tile load with and without the fp32 conversion and
// a bilinear bf16 scale, the bf16 pipeline and the matrix path's pipeline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/sim_bf16_act_execute.h"
#include "ip_translate/orvik2c/sim_matmul_execute.h"
#include "ip_translate/orvik2c/tile_move_execute.h"

namespace nyra::sim {
namespace {

axo::Arch Preset() { return axo::Arch::FromString("arch: AXOM180R0003").value(); }

// Two members over 16 rows of 256 inputs (four input groups) and 256 output columns.
void BM_MatMulReductionRun(benchmark::State& state) {
  const axo::Arch arch = Preset();
  const auto lanes = static_cast<size_t>(arch.channels);
  std::mt19937 rng(3);
  WeightMemory weight(lanes, std::vector<int8_t>(4096));
  DataMemory data(lanes, std::vector<uint8_t>(512));
  AccMemory acc(lanes, std::vector<int32_t>(256));
  // Moderate bf16 values in every pair of lanes; read as bytes they serve the int8 case too.
  const auto value = [&] {
    return static_cast<uint16_t>((rng() & 1) << 15 | (120 + rng() % 14) << 7 | (rng() & 0x7F));
  };
  for (size_t v = 0; v + 1 < lanes; v += 2) {
    for (size_t a = 0; a < 4096; ++a) {
      const uint16_t w = value();
      weight[v][a] = static_cast<int8_t>(w & 0xFF);
      weight[v + 1][a] = static_cast<int8_t>(w >> 8);
      if (a >= 512) continue;
      const uint16_t d = value();
      data[v][a] = static_cast<uint8_t>(d & 0xFF);
      data[v + 1][a] = static_cast<uint8_t>(d >> 8);
    }
  }
  axo::MatMul m;
  m.bfloat = state.range(0) != 0;
  m.input_height = 16;
  m.input_width = 4 * static_cast<uint32_t>(lanes);
  m.input_stride = 16;
  m.weight_stride = 4 * static_cast<uint32_t>(lanes);
  m.out_width = 4 * static_cast<uint32_t>(lanes);
  m.batch = 1;
  axo::MatMul first = m;
  first.input_addr = 128;
  first.weight_addr = 2048;
  for (auto _ : state) {
    ExecuteMatMulReductionInterconnect({first, m}, weight, data, acc, arch);
    benchmark::DoNotOptimize(acc[0].data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * 16 * m.input_width * m.out_width);
}
BENCHMARK(BM_MatMulReductionRun)->Arg(0)->Arg(1)->ArgName("bf16");

// 64 rows of 1000 bytes (or 1000 fp32 values) into two local addresses.
void BM_MatMulLoadTile(benchmark::State& state) {
  const axo::Arch arch = Preset();
  const int lanes = arch.channels;
  const bool convert = state.range(0) != 0;
  std::vector<uint8_t> ext(1 << 20);
  std::mt19937 rng(5);
  for (auto& b : ext) b = static_cast<uint8_t>(rng() % 64);  // finite floats
  DataMemory data(static_cast<size_t>(lanes), std::vector<uint8_t>(4096));
  WeightMemory weight(static_cast<size_t>(lanes), std::vector<int8_t>(16));
  axo::MatMulLoadTile t;
  t.local_addr = {0, 2048};
  t.input_height = 64;
  t.input_width = convert ? 4000 : 1000;
  t.input_stride = 64;
  t.output_stride = 64;
  t.fp32_to_bf16_en = convert;
  DumpTransaction off(false, {}, "load", 0, 0, {});
  for (auto _ : state) {
    ExecuteMatMulLoadTile(t, off, ext, data, weight, {}, debug::Location{}, {}, lanes);
    benchmark::DoNotOptimize(data[0].data());
  }
  state.SetBytesProcessed(state.iterations() * 64 * t.input_width);
}
BENCHMARK(BM_MatMulLoadTile)->Arg(0)->Arg(1)->ArgName("fp32");

// The bilinear bf16 scale of a 16 x 16 input to 32 x 32 positions.
void BM_RunScaleBf16(benchmark::State& state) {
  const axo::Arch arch = Preset();
  const int channels = arch.channels;
  ActState act(arch);
  for (auto& table : act.scale_source) table.assign(32, std::vector<int16_t>{0, 0});
  for (auto& table : act.scale_weight) table.assign(32, 0);
  for (int16_t k = 0; k < 32; ++k) {
    for (size_t d = 0; d < 2; ++d) {
      act.scale_source[d][k] = {static_cast<int16_t>(k / 2),
                                static_cast<int16_t>(std::min(k / 2 + 1, 15))};
      act.scale_weight[d][k] =
          static_cast<int16_t>(brain_float::bf16(k % 2 == 0 ? 0.25f : 0.75f, true).Raw());
    }
  }
  std::mt19937 rng(7);
  DataMemory data(static_cast<size_t>(channels), std::vector<uint8_t>(4096));
  for (size_t l = 0; l < data.size(); ++l) {
    for (auto& b : data[l]) b = static_cast<uint8_t>(l % 2 == 1 ? 0x3F + rng() % 2 : rng());
  }
  axo::RunScale s;
  s.bf16_enable = true;
  s.input_stride = 16;
  s.output_addr = {1024};
  s.output_height = 32;
  s.output_width = 32;
  DumpTransaction off(false, {}, "act", 0, 0, {});
  for (auto _ : state) {
    ExecuteRunScaleBf16(act, s, off, data, {}, channels, debug::Location{}, {});
    benchmark::DoNotOptimize(data[0].data());
  }
  state.SetItemsProcessed(state.iterations() * 32 * 32 * (channels / 2));
}
BENCHMARK(BM_RunScaleBf16);

// The bf16 pipeline from 32 x 32 accumulator words with a residual operand, and the matrix
// path's pipeline over 16 blocks of 32 rows from the accumulator and the weight memory.
void BM_Bf16Pipelines(benchmark::State& state) {
  const axo::Arch arch = Preset();
  const int channels = arch.channels;
  const auto lanes = static_cast<size_t>(channels);
  ActState act(arch);
  std::mt19937 rng(11);
  AccMemory acc(lanes, std::vector<int32_t>(2048));
  for (auto& lane : acc) {
    for (auto& v : lane)
      v = static_cast<int32_t>(ToBinary(0.01f * static_cast<float>(rng() % 500)));
  }
  DataMemory data(lanes, std::vector<uint8_t>(4096));
  WeightMemory weight(lanes, std::vector<int8_t>(1024));
  for (size_t l = 0; l < lanes; ++l) {
    for (auto& b : data[l]) b = static_cast<uint8_t>(l % 2 == 1 ? 0x3F + rng() % 2 : rng());
    for (auto& b : weight[l]) b = static_cast<int8_t>(l % 2 == 1 ? 0x3F + rng() % 2 : rng());
  }
  DumpTransaction off(false, {}, "act", 0, 0, {});
  if (state.range(0) == 0) {
    axo::RunPipelineBf16 p;
    p.pattern_selector = 1 | 3 << 2;  // input 0 and the residual mode
    p.mul_used = true;
    p.input0_height = 32;
    p.input0_width = 32;
    p.input1_addr = 1024;
    p.input1_width = 32;
    p.output_stride = 32;
    p.output_addr = {2048};
    for (auto _ : state) {
      ExecuteBf16RunPipeline(p, off, act, acc, data, {}, debug::Location{}, {}, channels);
      benchmark::DoNotOptimize(data[0].data());
    }
    state.SetItemsProcessed(state.iterations() * 32 * 32 * (channels / 2));
    return;
  }
  axo::MatMulRunPipeline p;
  p.pattern_selector = 1 | 3 << 2;
  p.w_mem_en = true;
  p.mul_enable = true;
  p.input0_height = 32;
  p.input0_width = 16 * static_cast<uint32_t>(channels);
  p.i0_stride = 32;
  p.input1_addr = 1024;
  p.output_stride = 32;
  p.output_addr = {2048};
  p.batch = 1;
  for (auto _ : state) {
    ExecuteMatMulRunPipeline(p, off, act, acc, data, weight, {}, debug::Location{}, {}, channels);
    benchmark::DoNotOptimize(data[0].data());
  }
  state.SetItemsProcessed(state.iterations() * 16 * 32 * (channels / 2));
}
BENCHMARK(BM_Bf16Pipelines)->Arg(0)->Arg(1)->ArgName("matmul");

}  // namespace
}  // namespace nyra::sim

BENCHMARK_MAIN();
