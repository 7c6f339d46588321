// Cycle counts and bank lists per instruction kind. Arithmetic is done on unsigned 32-bit
// values and read back as signed, so a product that overflows wraps as the IP tools' 32-bit
// arithmetic does instead of being undefined.
#include "ip_translate/orvik2c/instruction_timing.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <typeinfo>
#include <variant>

#include "config/arch.h"

namespace nyra::sim {
// Computes how long an instruction runs, how long it holds its resources afterwards, and which
// memory banks it occupies. Each public function visits the instruction variant with one lambda
// per record kind; the longer formulas and the mapping from address to bank sit in helpers above
// them. The main IP and the reshaper IP have separate functions, although some record kinds occur
// in both. No state is kept between calls, so the three answers for an instruction can be asked
// for in any order.
inline namespace orvik2c {
namespace {

using namespace nyra::axo;
using Arch = nyra::axo::Arch;

// Merges several lambdas into one visitor by inheriting from them and exposing all their call
// operators. An alternative that no lambda accepts fails to compile, so a new record kind has to
// be added to every visitor of its variant.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its base types from the lambdas, which C++17 doesn't do for an
// aggregate without this guide.
template <typename... F>
Overload(F...) -> Overload<F...>;

// S and U change how the same 32 bits are read: 0xFFFFFFFF becomes -1 and back. The formulas
// multiply and add in unsigned form and pass through S at the end.
int32_t S(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }

// Compares as signed, so a wrapped product with its top bit set counts as negative and loses:
// 0x80000000 against 5 gives 5. An unsigned max would choose the other one.
int32_t MaxSigned(uint32_t a, uint32_t b) { return std::max(S(a), S(b)); }

// A double truncated toward zero and kept to its low 32 bits.
int32_t Trunc32(double v) { return S(static_cast<uint32_t>(static_cast<int64_t>(v))); }

// The frequently used constants of one channel count.
struct ChannelTerms {
  int32_t c;
  int32_t c8;  // C / 8
  int32_t d0;  // data latency of the convolution-unit kinds
};

ChannelTerms Terms(const Arch& arch) {
  const int32_t c = arch.channels;
  // Both divisions round down. With 64 channels, c8 is 8 and d0 is 7 + 16 + 42 = 65; with 32
  // channels they are 4 and 3 + 8 + 42 = 53.
  return ChannelTerms{c, c / 8, (c - 1) / 8 + 2 * (c / 8) + 42};
}

// Charges max(b, p) cycles for all kernel positions but the last, then b + 4 + p for the last one.
// With 64 channels, a 3x3 kernel and a 10x10 output, p is 100, k is 9 and b is 66, giving 100 x 8
// + 66 + 4 + 100 = 970. With a 4x4 output b is the larger term: 66 x 8 + 66 + 4 + 16 = 614.
int32_t ConvolutionLatency(const ChannelTerms& t, const Convolution& r) {
  const uint32_t p = r.output_height * r.output_width;
  uint32_t k = r.kernel_height * r.kernel_width;
  uint32_t b = U(t.c) + 2;
  if (r.is_small) {
    uint32_t g = 1;
    // The fewer input channels, the more kernel positions share a step: 8 up to 8 channels, 4 up
    // to 16, 2 up to 32, and 1 above that. The tests have to run in ascending order.
    if (r.small_ch_in <= 8) {
      g = 8;
    } else if (r.small_ch_in <= 16) {
      g = 4;
    } else if (r.small_ch_in <= 32) {
      g = 2;
    }
    // Rounds up, so a partly filled group costs a full step: 9 positions in groups of 4 make 3
    // steps. The output term then follows small_ch_out instead of the channel count.
    k = (k + g - 1) / g;
    b = r.small_ch_out + 3;
  }
  return S(U(MaxSigned(b, p)) * (k - 1) + b + 4 + p);
}

int32_t DepthwiseLatency(const DepthwiseConv& r) {
  const uint32_t p = r.output_height * r.output_width;
  // The fast form takes one step per kernel element, of at least 5 cycles. A 3x3 kernel with p =
  // 100 takes 100 x 8 + 9 + 100 = 909; with p = 2 the floor applies, 5 x 8 + 9 + 2 = 51.
  if (r.is_fast) {
    return S(U(MaxSigned(p, 5)) * (r.kernel_height * r.kernel_width - 1) + 9 + p);
  }
  const uint32_t lanes = r.bfloat ? 4 : 8;
  // The smaller of kernel width and lanes: the columns handled in one step.
  const uint32_t m = lanes >= r.kernel_width ? r.kernel_width : lanes;
  const uint32_t c = m + 3;
  const uint32_t rest = m + 7;
  // The stride adds cycles per output pixel only up to m; a larger stride costs no more.
  const uint32_t s = std::min(m, r.x_stride) * p;
  // A kernel row wider than the lanes takes several steps: width 11 on 8 lanes needs 2 per row.
  // For a 3x3 kernel with 8 lanes, stride 1 and p = 100, n is 3, s is 100 and rest is 10, so the
  // result is 100 x 2 + 10 + 100 = 310.
  const uint32_t n = ((r.kernel_width + lanes - 1) / lanes) * r.kernel_height;
  return S(U(MaxSigned(s, c)) * (n - 1) + rest + s);
}

int32_t MatMulLatency(const ChannelTerms& t, const MatMul& r) {
  // Rounds out_width / C up. The sum is formed in double precision, so adding C - 1 can't wrap,
  // and Trunc32 drops the fraction: 100 outputs on 64 channels give 163 / 64, kept as 2.
  const uint32_t q = U(Trunc32((static_cast<double>(r.out_width) + t.c - 1) / t.c));
  // Rounds down, unlike q, so whole groups of C inputs are counted. With C = 64, out_width 100,
  // input_width 128, input_height 10 and batch 1, q and u are both 2 and the latency is 66 x 3 +
  // 70 + 10 = 278.
  const uint32_t u = r.input_width / U(t.c);
  return S(U(MaxSigned(U(t.c) + 2, r.input_height)) * (q * u * r.batch - 1) + U(t.c) + 6 +
           r.input_height);
}

// ceil(C / depth) x ceil(height x width x depth / C), each ceiling in double precision.
int32_t TileLatency(const ChannelTerms& t, uint32_t height, uint32_t width, uint32_t depth) {
  // The volume wraps in 32 bits before it is widened to double; widening the factors first would
  // change the result for very large tiles.
  const uint32_t volume = height * width * depth;
  // A depth above the channel count still gives 1. With C = 64, a 10x10 tile of depth 48 has
  // per_depth 2 and 4800 / 64 = 75 beats, giving 150.
  const int32_t per_depth = Trunc32(std::ceil(static_cast<double>(t.c) / depth));
  const int32_t beats = Trunc32(std::ceil(static_cast<double>(volume) / t.c));
  return S(U(per_depth) * U(beats));
}

// rows x ceil(width / C), all in double precision.
int32_t MatrixTileLatency(const ChannelTerms& t, uint32_t rows, uint32_t width) {
  // Each row is rounded up by itself, so 10 rows of width 100 on 64 channels take 10 x 2 = 20, not
  // the 16 that rounding the whole volume would give.
  return Trunc32(static_cast<double>(rows) * std::ceil(static_cast<double>(width) / t.c));
}

// The address and the bank size have to be in the same unit; the quotient is the bank index within
// that memory. Callers convert first where a record uses another unit, as the RunReshaper case
// does.
Bank DataBank(const Arch& arch, uint32_t addr) {
  return Bank{Mem::DataMem, addr / U(arch.data_mem_bank_size)};
}
Bank WeightBank(const Arch& arch, uint32_t addr) {
  return Bank{Mem::WeightMem, addr / U(arch.weight_mem_bank_size)};
}
Bank AccBank(const Arch& arch, uint32_t addr) {
  return Bank{kAccMem, addr / U(arch.acc_mem_bank_size)};
}

// Weight memory for every non-zero selector.
Bank LocalBankNonZero(const Arch& arch, MemType type, uint32_t addr) {
  // This rule and LocalBankIsOne agree on selectors 0 and 1 and differ on all others: selector 2
  // means weight memory here and data memory there. Which one applies depends on the record kind,
  // so they can't be merged.
  return static_cast<int32_t>(type) != 0 ? WeightBank(arch, addr) : DataBank(arch, addr);
}
// Weight memory for the selector 1 only.
Bank LocalBankIsOne(const Arch& arch, MemType type, uint32_t addr) {
  return static_cast<int32_t>(type) == 1 ? WeightBank(arch, addr) : DataBank(arch, addr);
}

// Adds one bank per address in list order. Addresses in the same bank add it repeatedly, and an
// empty list adds nothing.
void AppendOutputsNonZero(const Arch& arch, MemType type, const AddressList& addrs, BankList& out) {
  for (uint32_t addr : addrs) out.push_back(LocalBankNonZero(arch, type, addr));
}
void AppendOutputsIsOne(const Arch& arch, MemType type, const AddressList& addrs, BankList& out) {
  for (uint32_t addr : addrs) out.push_back(LocalBankIsOne(arch, type, addr));
}

bool HasBit(uint32_t v, int bit) { return ((v >> bit) & 1u) != 0; }

}  // namespace

// Kinds with a fixed cost depend at most on the channel count; the others add a fixed delay to a
// count of elements or beats taken from the record's fields.
int32_t MainIpLatency(const Arch& arch, const MainIpInstruction& instr) {
  const ChannelTerms t = Terms(arch);
  const int32_t c8 = t.c8;
  return std::visit(
      Overload{
          [&](const Convolution& r) { return ConvolutionLatency(t, r); },
          [&](const DepthwiseConv& r) { return DepthwiseLatency(r); },
          [&](const MatMul& r) { return MatMulLatency(t, r); },
          [&](const DataMemToAccMem& r) { return S(r.input_height * r.input_width + 8); },
          [&](const LoadTile& r) {
            return TileLatency(t, r.tile_height, r.tile_width, r.tile_depth);
          },
          [&](const StoreTile& r) {
            return TileLatency(t, r.tile_height, r.tile_width, r.tile_depth);
          },
          [&](const MatMulLoadTile& r) {
            return MatrixTileLatency(t, r.input_height, r.input_width);
          },
          [&](const MatMulStoreTile& r) { return MatrixTileLatency(t, r.height, r.width); },
          [&](const DataMemToWeightMem& r) {
            // This kind has no formula, so the result is a placeholder and a warning is logged on
            // each call. The name printed is the one the compiler gives the type, which may be
            // mangled.
            LOG(WARNING) << "Returning default latency of 1 for instr type " << typeid(r).name();
            return 1;
          },
          [&](const BiasAddSetup&) { return c8 + 19; },
          [&](const ActivationSetup&) { return c8 + 19; },
          [&](const RequantizeSetup&) { return c8 + 19; },
          [&](const ScaleSetup& r) { return S(4 * U(r.dimension_size) + 19); },
          [&](const RunPipeline& r) { return S(r.input0_height * r.input0_width + U(c8) + 48); },
          [&](const RunScale& r) { return S(4 * r.output_height * r.output_width + U(c8) + 50); },
          [&](const RunMaxPool& r) {
            // Every output pixel costs its whole pooling window: a 10x10 output with a 2x2 pool on
            // 64 channels takes 400 + 8 + 28 = 436.
            return S(r.output_height * r.output_width * r.pool_height * r.pool_width + U(c8) + 28);
          },
          [&](const BiasAddSetupBf16& r) { return r.scale_enable ? c8 + 27 : c8 + 23; },
          [&](const ApproxSetupBf16&) { return 94; },
          [&](const ConversionSetupBf16&) { return c8 + 23; },
          [&](const RunPipelineBf16& r) {
            return S(r.input0_height * r.input0_width + U(c8) + 71);
          },
          [&](const MatMulRunPipeline& r) {
            // The width counts in groups of C, unlike RunPipelineBf16, which counts single
            // elements. With C = 64, width 100, height 10 and batch 2, this is 2 x 10 x 2 + 8 + 71
            // = 119.
            return S(U(CeilDiv(S(r.input0_width), t.c)) * r.input0_height * r.batch + U(c8) + 71);
          },
          [&](const RunMaxPoolBf16& r) {
            return S(r.output_height * r.output_width * r.pool_height * r.pool_width + U(c8) + 28);
          },
          [&](const RunMaxBf16& r) {
            // Rounds the width up to groups of C with unsigned arithmetic: width 100 on 64
            // channels counts as 2, so height 10 and batch 2 give 40 + 8 + 40 = 88.
            return S(((r.input_width + U(t.c) - 1) / U(t.c)) * r.input_height * r.batch + U(c8) +
                     40);
          },
          [&](const RunConversion& r) { return S(r.input_height * r.input_width + U(c8) + 71); },
      },
      instr);
}

// The result depends on the record kind and the channel count alone; no field of the record is
// read.
int32_t MainIpDataLatency(const Arch& arch, const MainIpInstruction& instr) {
  const ChannelTerms t = Terms(arch);
  const int32_t d0 = t.d0;
  // 18 cycles with 64 channels. MatMulRunPipeline is the one pipeline kind that doesn't use it and
  // returns 1.
  const int32_t act = t.c8 + 10;
  return std::visit(Overload{
                        [&](const Convolution&) { return d0; },
                        [&](const DepthwiseConv&) { return d0; },
                        [&](const MatMul&) { return d0; },
                        [&](const DataMemToAccMem&) { return d0; },
                        [&](const LoadTile&) { return 8; },
                        [&](const StoreTile&) { return 8; },
                        [&](const MatMulLoadTile&) { return 8; },
                        [&](const MatMulStoreTile&) { return 8; },
                        [&](const DataMemToWeightMem&) { return 1; },
                        [&](const BiasAddSetup&) { return 1; },
                        [&](const ActivationSetup&) { return 1; },
                        [&](const RequantizeSetup&) { return 1; },
                        [&](const ScaleSetup&) { return 1; },
                        [&](const RunPipeline&) { return act; },
                        [&](const RunScale&) { return act; },
                        [&](const RunMaxPool&) { return act; },
                        [&](const BiasAddSetupBf16&) { return 1; },
                        [&](const ApproxSetupBf16&) { return 1; },
                        [&](const ConversionSetupBf16&) { return 1; },
                        [&](const RunPipelineBf16&) { return act; },
                        [&](const MatMulRunPipeline&) { return 1; },
                        [&](const RunMaxPoolBf16&) { return act; },
                        [&](const RunMaxBf16&) { return act; },
                        [&](const RunConversion&) { return act; },
                    },
                    instr);
}

// Inputs come before outputs. Duplicates stay in the list, for example when input and output share
// a bank, so a caller that counts banks has to allow for repeats.
void AppendMainIpBanks(const Arch& arch, const MainIpInstruction& instr, BankList& out) {
  // Shared by the setup kinds, which hold just the weight bank they read their parameters from.
  const auto setup = [&](uint32_t weight_addr) { out.push_back(WeightBank(arch, weight_addr)); };
  std::visit(Overload{
                 [&](const Convolution& r) {
                   out.push_back(WeightBank(arch, r.weight_addr));
                   out.push_back(DataBank(arch, r.input_addr));
                   // Members that pass their partial sums on write no accumulator of their own.
                   if (r.reduct_mode != 1 && r.reduct_mode != 2) {
                     // Modes other than 1 and 2, including 0, hold the accumulator bank. The
                     // weight and data banks are held in every mode.
                     out.push_back(AccBank(arch, r.output_addr));
                   }
                 },
                 [&](const DepthwiseConv& r) {
                   out.push_back(WeightBank(arch, r.weight_addr));
                   out.push_back(DataBank(arch, r.input_addr));
                   out.push_back(AccBank(arch, r.output_addr));
                 },
                 [&](const MatMul& r) {
                   out.push_back(WeightBank(arch, r.weight_addr));
                   out.push_back(DataBank(arch, r.input_addr));
                   out.push_back(AccBank(arch, r.output_addr));
                 },
                 [&](const DataMemToAccMem& r) {
                   out.push_back(DataBank(arch, r.input_addr));
                   out.push_back(AccBank(arch, r.output_addr));
                 },
                 [&](const LoadTile& r) {
                   AppendOutputsNonZero(arch, r.dest_mem_type, r.local_addr, out);
                 },
                 [&](const StoreTile& r) {
                   out.push_back(LocalBankNonZero(arch, r.src_mem_type, r.local_addr));
                 },
                 [&](const MatMulLoadTile& r) {
                   AppendOutputsNonZero(arch, r.dest_mem_type, r.local_addr, out);
                 },
                 [&](const MatMulStoreTile& r) {
                   out.push_back(LocalBankNonZero(arch, r.src_mem_type, r.local_addr));
                 },
                 [&](const DataMemToWeightMem& r) {
                   // Source and destination are selected independently, and both use the rule that
                   // only selector 1 means weight memory.
                   out.push_back(LocalBankIsOne(arch, r.source_mem_type, r.input_addr));
                   AppendOutputsIsOne(arch, r.dest_mem_type, r.dest_addr, out);
                 },
                 [&](const BiasAddSetup& r) { setup(r.weight_addr); },
                 [&](const ActivationSetup& r) { setup(r.weight_addr); },
                 [&](const RequantizeSetup& r) { setup(r.weight_addr); },
                 [&](const ScaleSetup& r) { setup(r.weight_addr); },
                 [&](const RunPipeline& r) {
                   out.push_back(AccBank(arch, r.input0_addr));
                   // Here the selector is compared as a number, while the Bf16 pipelines test its
                   // bits. The accumulator bank is held for every selector value, and the second
                   // input's bank from 4 upwards.
                   if (r.pattern_selector > 3) out.push_back(DataBank(arch, r.input1_addr));
                   AppendOutputsNonZero(arch, r.dest_mem_type, r.output_addr, out);
                 },
                 [&](const RunScale& r) {
                   out.push_back(DataBank(arch, r.input_addr));
                   AppendOutputsIsOne(arch, r.dest_mem_type, r.output_addr, out);
                 },
                 [&](const RunMaxPool& r) {
                   out.push_back(DataBank(arch, r.input_addr));
                   AppendOutputsIsOne(arch, r.dest_mem_type, r.output_addr, out);
                 },
                 [&](const BiasAddSetupBf16& r) { setup(r.weight_addr); },
                 [&](const ApproxSetupBf16& r) { setup(r.weight_addr); },
                 [&](const ConversionSetupBf16& r) { setup(r.weight_addr); },
                 [&](const RunPipelineBf16& r) {
                   // Each input is held only if its bits are set. Selector 5 (binary 0101) holds
                   // both the accumulator and the data bank, selector 4 just the data bank, and
                   // selector 2 neither.
                   if (HasBit(r.pattern_selector, 0)) out.push_back(AccBank(arch, r.input0_addr));
                   if (HasBit(r.pattern_selector, 2) || HasBit(r.pattern_selector, 3)) {
                     out.push_back(DataBank(arch, r.input1_addr));
                   }
                   AppendOutputsIsOne(arch, r.dest_mem_type, r.output_addr, out);
                 },
                 [&](const MatMulRunPipeline& r) {
                   // The weight bank takes the place of the accumulator bank: with w_mem_en set,
                   // bit 0 is not looked at, so the two are not held together.
                   if (r.w_mem_en) {
                     out.push_back(WeightBank(arch, r.weight_addr));
                   } else if (HasBit(r.pattern_selector, 0)) {
                     out.push_back(AccBank(arch, r.input0_addr));
                   }
                   if (HasBit(r.pattern_selector, 2) || HasBit(r.pattern_selector, 3)) {
                     out.push_back(DataBank(arch, r.input1_addr));
                   }
                   AppendOutputsIsOne(arch, r.dest_mem_type, r.output_addr, out);
                 },
                 [&](const RunMaxPoolBf16& r) {
                   out.push_back(DataBank(arch, r.input_addr));
                   AppendOutputsIsOne(arch, r.dest_mem_type, r.output_addr, out);
                 },
                 [&](const RunMaxBf16& r) {
                   out.push_back(LocalBankIsOne(arch, r.src_mem_type, r.input_addr));
                   AppendOutputsIsOne(arch, r.dest_mem_type, r.output_addr, out);
                 },
                 [&](const RunConversion& r) {
                   out.push_back(DataBank(arch, r.input_addr));
                   // Uses the non-zero rule, although the Bf16 kinds above send only selector 1 to
                   // weight memory.
                   AppendOutputsNonZero(arch, r.dest_mem_type, r.output_addr, out);
                 },
             },
             instr);
}

// Counts matrix elements times the transfer factor without rounding, so 8 x 64 elements with a
// factor of 2 take 1024 cycles. The same tile records get a different latency on the main IP,
// where a row is rounded up to groups of channels.
int32_t ReshaperLatency(int32_t transfer_factor, const ReshaperIpInstruction& instr) {
  const uint32_t r_factor = U(transfer_factor);
  return std::visit(
      Overload{
          [&](const MatMulLoadTile& r) { return S(r.input_height * r.input_width * r_factor); },
          [&](const RunReshaper&) { return 1; },
          [&](const MatMulStoreTile& r) { return S(r.height * r.width * r_factor); },
      },
      instr);
}

// All three kinds are released one cycle after completion. The visitor still names each of them,
// so adding a kind means choosing its value here.
int32_t ReshaperDataLatency(const ReshaperIpInstruction& instr) {
  return std::visit(Overload{
                        [](const MatMulLoadTile&) { return 1; },
                        [](const RunReshaper&) { return 1; },
                        [](const MatMulStoreTile&) { return 1; },
                    },
                    instr);
}

void AppendReshaperBanks(const Arch& arch, const ReshaperIpInstruction& instr, BankList& out) {
  std::visit(Overload{
                 [&](const MatMulLoadTile& r) {
                   AppendOutputsNonZero(arch, r.dest_mem_type, r.local_addr, out);
                 },
                 [&](const RunReshaper& r) {
                   // Data addresses count 16-byte words here; the code address does not.
                   out.push_back(DataBank(arch, r.input_addr >> 4));
                   out.push_back(WeightBank(arch, r.code_addr));
                   // The shift comes before the division by the bank size: address 4096 becomes
                   // word 256. Source and destination can fall in the same bank, which then
                   // appears twice.
                   out.push_back(DataBank(arch, r.output_addr >> 4));
                 },
                 [&](const MatMulStoreTile& r) {
                   // The same bank rule as for this record on the main IP, so both IPs name the
                   // same bank when they compete for it.
                   out.push_back(LocalBankNonZero(arch, r.src_mem_type, r.local_addr));
                 },
             },
             instr);
}

}  // namespace orvik2c
}  // namespace nyra::sim
