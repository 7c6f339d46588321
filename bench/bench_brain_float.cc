// Throughput of the bit-exact bf16 reference convolution and matrix product, each beside a
// plain fp32 loop of the same shape measured in the same run ("x_fp32" is the time ratio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "brain_float/brain_float16_nn.h"

namespace {

using nyra::brain_float::bf16;
namespace ir = nyra::ir;

struct ConvShape {
  int C, H, W, O, K;
  int OH() const { return H - K + 1; }
  int OW() const { return W - K + 1; }
  int64_t Macs() const { return int64_t{O} * OH() * OW() * C * K * K; }
};

template <typename T>
std::vector<T> RandomValues(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<T> values(n);
  for (auto& v : values) {
    if constexpr (std::is_same_v<T, bf16>) {
      v = bf16(dist(rng), true);
    } else {
      v = dist(rng);
    }
  }
  return values;
}

void Fp32Conv(float* out, const float* in, const float* w, const ConvShape& s) {
  for (int oc = 0; oc < s.O; ++oc) {
    for (int oh = 0; oh < s.OH(); ++oh) {
      for (int ow = 0; ow < s.OW(); ++ow) {
        float acc = 0.0f;
        for (int c = 0; c < s.C; ++c) {
          for (int kh = 0; kh < s.K; ++kh) {
            for (int kw = 0; kw < s.K; ++kw) {
              acc += in[(c * s.H + oh + kh) * s.W + ow + kw] *
                     w[((oc * s.C + c) * s.K + kh) * s.K + kw];
            }
          }
        }
        out[(oc * s.OH() + oh) * s.OW() + ow] = acc;
      }
    }
  }
}

void Fp32MatMul(float* out, const float* in, const float* w, int rows, int inner, int cols) {
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < cols; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < inner; ++k) acc += in[r * inner + k] * w[j * inner + k];
      out[r * cols + j] = acc;
    }
  }
}

// Mean seconds per call of `f` over a few calls.
template <typename F>
double SecondsPerCall(F&& f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

const ConvShape kConv{64, 30, 30, 64, 3};

void BM_Conv2dFp32Loop(benchmark::State& state) {
  const auto in = RandomValues<float>(size_t(kConv.C) * kConv.H * kConv.W, 1);
  const auto w = RandomValues<float>(size_t(kConv.O) * kConv.C * kConv.K * kConv.K, 2);
  std::vector<float> out(size_t(kConv.O) * kConv.OH() * kConv.OW());
  for (auto _ : state) {
    Fp32Conv(out.data(), in.data(), w.data(), kConv);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kConv.Macs());
}

void BM_Conv2dBf16Reference(benchmark::State& state) {
  const auto in = RandomValues<bf16>(size_t(kConv.C) * kConv.H * kConv.W, 1);
  const auto w = RandomValues<bf16>(size_t(kConv.O) * kConv.C * kConv.K * kConv.K, 2);
  std::vector<float> out(size_t(kConv.O) * kConv.OH() * kConv.OW());
  const ir::Shape in_shape({1, kConv.C, kConv.H, kConv.W}, ir::layout::NCHW);
  const ir::Shape w_shape({kConv.O, kConv.C, kConv.K, kConv.K}, ir::layout::OIHW);
  const ir::Shape out_shape({1, kConv.O, kConv.OH(), kConv.OW()}, ir::layout::NCHW);
  auto run = [&] {
    std::fill(out.begin(), out.end(), 0.0f);
    nyra::brain_float::Conv2d(out.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                              ir::Dilations{1, 1}, ir::Padding{}, ir::Strides{1, 1}, 1);
    benchmark::DoNotOptimize(out.data());
  };
  const auto fin = RandomValues<float>(in.size(), 1);
  const auto fw = RandomValues<float>(w.size(), 2);
  std::vector<float> fout(out.size());
  const double reference =
      SecondsPerCall([&] { Fp32Conv(fout.data(), fin.data(), fw.data(), kConv); }, 3);
  int64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run();
    ++calls;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * kConv.Macs());
  state.counters["x_fp32"] = calls > 0 ? (seconds / calls) / reference : 0.0;
}

constexpr int kRows = 256, kInner = 512, kCols = 256;

void BM_MatMulFp32Loop(benchmark::State& state) {
  const auto in = RandomValues<float>(size_t(kRows) * kInner, 3);
  const auto w = RandomValues<float>(size_t(kCols) * kInner, 4);
  std::vector<float> out(size_t(kRows) * kCols);
  for (auto _ : state) {
    Fp32MatMul(out.data(), in.data(), w.data(), kRows, kInner, kCols);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kRows} * kInner * kCols);
}

void BM_MatMulBf16Reference(benchmark::State& state) {
  const auto in = RandomValues<bf16>(size_t(kRows) * kInner, 3);
  const auto w = RandomValues<bf16>(size_t(kCols) * kInner, 4);
  std::vector<float> out(size_t(kRows) * kCols);
  const auto fin = RandomValues<float>(in.size(), 3);
  const auto fw = RandomValues<float>(w.size(), 4);
  std::vector<float> fout(out.size());
  const double reference = SecondsPerCall(
      [&] { Fp32MatMul(fout.data(), fin.data(), fw.data(), kRows, kInner, kCols); }, 3);
  int64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    nyra::brain_float::MatMul(out.data(), in.data(), w.data(), kRows, kInner, kCols, kInner, kRows,
                              kCols, ir::Padding{}, ir::Strides{1, 1});
    benchmark::DoNotOptimize(out.data());
    ++calls;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * int64_t{kRows} * kInner * kCols);
  state.counters["x_fp32"] = calls > 0 ? (seconds / calls) / reference : 0.0;
}

BENCHMARK(BM_Conv2dFp32Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv2dBf16Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatMulFp32Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMulBf16Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
