// Throughput of the bit-exact bf16 convolution and matrix product (the vector forms the kernels
// run, and the scalar reference forms), each beside a plain single-threaded fp32 loop of the
// same shape. Every round times the fp32 loop and then the bf16 kernel on state.range(0) OpenMP
// threads; "x_fp32" is the median over the rounds of the bf16 time over the loop's, "cores"
// the median of the process's CPU time during the kernel over its wall time: the CPUs the team
// got (below state.range(0) when the machine is busy), and "cpu_x_fp32" the median of that CPU
// time over the loop's time: the work the team did, waiting included. With state.range(0)
// CPUs free, x_fp32 comes near cpu_x_fp32 / state.range(0); on a busy machine it follows the
// cores obtained.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <time.h>

#include <algorithm>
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

double Seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// CPU time of every thread of the process.
double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// Paired rounds of `loop` (one thread) and `kernel` (state.range(0) threads).
template <typename Loop, typename Kernel>
void PairedRounds(benchmark::State& state, Loop&& loop, Kernel&& kernel, int64_t macs) {
  const int threads = omp_get_max_threads();
  std::vector<double> ratios, cores, cpu_ratios;
  for (auto _ : state) {
    state.PauseTiming();
    omp_set_num_threads(1);
    const auto t0 = std::chrono::steady_clock::now();
    loop();
    const auto t1 = std::chrono::steady_clock::now();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    const double cpu0 = ProcessSeconds();
    const auto t2 = std::chrono::steady_clock::now();
    kernel();
    const auto t3 = std::chrono::steady_clock::now();
    const double cpu1 = ProcessSeconds();
    ratios.push_back(Seconds(t2, t3) / Seconds(t0, t1));
    cores.push_back((cpu1 - cpu0) / Seconds(t2, t3));
    cpu_ratios.push_back((cpu1 - cpu0) / Seconds(t0, t1));
  }
  omp_set_num_threads(threads);
  state.SetItemsProcessed(state.iterations() * macs);
  state.counters["x_fp32"] = Median(ratios);
  state.counters["cores"] = Median(cores);
  state.counters["cpu_x_fp32"] = Median(cpu_ratios);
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

// `reference` selects the scalar reference form instead of the kernel the library runs.
void BM_Conv2dBf16(benchmark::State& state, bool reference) {
  const auto in = RandomValues<bf16>(size_t(kConv.C) * kConv.H * kConv.W, 1);
  const auto w = RandomValues<bf16>(size_t(kConv.O) * kConv.C * kConv.K * kConv.K, 2);
  std::vector<float> out(size_t(kConv.O) * kConv.OH() * kConv.OW());
  const ir::Shape in_shape({1, kConv.C, kConv.H, kConv.W}, ir::layout::NCHW);
  const ir::Shape w_shape({kConv.O, kConv.C, kConv.K, kConv.K}, ir::layout::OIHW);
  const ir::Shape out_shape({1, kConv.O, kConv.OH(), kConv.OW()}, ir::layout::NCHW);
  const auto fin = RandomValues<float>(in.size(), 1);
  const auto fw = RandomValues<float>(w.size(), 2);
  std::vector<float> fout(out.size());
  PairedRounds(
      state,
      [&] {
        Fp32Conv(fout.data(), fin.data(), fw.data(), kConv);
        benchmark::DoNotOptimize(fout.data());
      },
      [&] {
        std::fill(out.begin(), out.end(), 0.0f);
        if (reference) {
          nyra::brain_float::reference::Conv2d(out.data(), in.data(), w.data(), in_shape, w_shape,
                                               out_shape, ir::Dilations{1, 1}, ir::Padding{},
                                               ir::Strides{1, 1}, 1, std::nullopt);
        } else {
          nyra::brain_float::Conv2d(out.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                                    ir::Dilations{1, 1}, ir::Padding{}, ir::Strides{1, 1}, 1,
                                    std::nullopt);
        }
        benchmark::DoNotOptimize(out.data());
      },
      kConv.Macs());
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

void BM_MatMulBf16(benchmark::State& state, bool reference) {
  const auto in = RandomValues<bf16>(size_t(kRows) * kInner, 3);
  const auto w = RandomValues<bf16>(size_t(kCols) * kInner, 4);
  std::vector<float> out(size_t(kRows) * kCols);
  const auto fin = RandomValues<float>(in.size(), 3);
  const auto fw = RandomValues<float>(w.size(), 4);
  std::vector<float> fout(out.size());
  PairedRounds(
      state,
      [&] {
        Fp32MatMul(fout.data(), fin.data(), fw.data(), kRows, kInner, kCols);
        benchmark::DoNotOptimize(fout.data());
      },
      [&] {
        auto* matmul =
            reference ? &nyra::brain_float::reference::MatMul : &nyra::brain_float::MatMul;
        matmul(out.data(), in.data(), w.data(), kRows, kInner, kCols, kInner, kRows, kCols,
               ir::Padding{}, ir::Strides{1, 1});
        benchmark::DoNotOptimize(out.data());
      },
      int64_t{kRows} * kInner * kCols);
}

BENCHMARK(BM_Conv2dFp32Loop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Conv2dBf16, vector, false)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Conv2dBf16, reference, true)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MatMulFp32Loop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatMulBf16, vector, false)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MatMulBf16, reference, true)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
