// The matrix multiply. Column groups of `channels` lanes: the output has OG groups of output
// columns, the input IG groups along the reduction; the last output group's columns beyond
// out_width take zero weights. The whole footprint is tested once; outside it every access is
// checked where it happens.
#include "ip_translate/orvik2c/sim_matmul_execute.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/cpu_isa.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "ip_translate/orvik2c/bf16_mac_block.h"
#include "ip_translate/orvik2c/sim_bf16_instruction_execute.h"

namespace nyra::sim {
// Multiplies matrices held in the lane memories, either for one instruction or for a run of
// instructions whose products are summed into one output. Each entry point turns widths into group
// counts, works out the end of every memory range in 64 bits, and picks an unchecked form when all
// ranges fit or a checked one otherwise. The loops go from batch to output group, reduction group,
// row and lane. Partial sums live in the accumulator memory between reduction groups: the first
// group overwrites the word unless the instruction accumulates, and later groups add to it, so
// reduction groups must run in ascending order.
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;

// ceil(w / lanes) in single precision, as the IP tools compute it.
uint32_t Blocks(uint32_t w, uint32_t lanes) {
  // Width 20 on 16 lanes gives 1.25 and so 2 groups; width 0 gives 0. An integer round-up is not a
  // drop-in replacement: above 2^24 the conversion to float can round the width first, so 16777217
  // on 16 lanes gives 1048576 groups, not 1048577. The callers return before this when the lane
  // count is 0.
  return static_cast<uint32_t>(std::ceil(static_cast<float>(w) / static_cast<float>(lanes)));
}

// The group counts and MAC parameters derived once per instruction. With out_width 20 and 16
// lanes, og is 2 and real_last is 4. The parameters a and b stay 0 for int8, which never reads
// them.
struct Plan {
  uint32_t lanes;
  uint32_t og;
  uint32_t ig;
  uint32_t real_last;  // real columns of the last output group
  int32_t a;
  int32_t b;
};

// The element-by-element form for both number types. With kChecked the accesses are tested one at
// a time in loop order, so a failing one leaves the accumulator words written before it in place.
template <bool kChecked>
void Run(const axo::MatMul& m, DumpTransaction& log, const WeightMemory& weight_mem,
         const DataMemory& data_mem, AccMemory& acc_mem, const Plan& p) {
  const uint32_t c = p.lanes;
  std::vector<uint8_t> row(c);
  std::vector<uint8_t> column(c);
  for (uint32_t b = 0; b < m.batch; ++b) {
    // A broadcast operand is reused from the same address by every batch; otherwise each batch
    // starts after the p.ig strides of the one before. The output has no broadcast and always
    // advances.
    const uint32_t in_off = m.batch_broadcast_input ? 0 : b * p.ig * m.input_stride;
    const uint32_t w_off = m.batch_broadcast_weight ? 0 : b * p.ig * m.weight_stride;
    const uint32_t out_off = b * p.og * m.input_height;
    for (uint32_t og = 0; og < p.og; ++og) {
      const uint32_t real = og + 1 == p.og ? p.real_last : c;
      for (uint32_t ig = 0; ig < p.ig; ++ig) {
        const bool set = ig == 0 && !m.accumulate;
        for (uint32_t r = 0; r < m.input_height; ++r) {
          const uint32_t in_addr = m.input_addr + in_off + ig * m.input_stride + r;
          // The lane of a weight is its position along the reduction and the address selects the
          // output column, so one output column is read across all lanes at the single address
          // w_base + j.
          const uint32_t w_base = m.weight_addr + w_off + ig * m.weight_stride + og * c;
          const uint32_t out = m.output_addr + out_off + og * m.input_height + r;
          // The input row is the same for all output columns, so it is loaded once here. The
          // checked int8 form skips this and reads each input inside the column loop, which keeps
          // a failing read at its own place among the accumulator writes.
          if (!kChecked || m.bfloat) {
            for (uint32_t i = 0; i < c; ++i) row[i] = LaneAt<kChecked>(data_mem, i, in_addr);
          }
          for (uint32_t j = 0; j < c; ++j) {
            const bool is_real = j < real;
            if (!m.bfloat) {
              uint32_t s = 0;
              for (uint32_t i = 0; i < c; ++i) {
                const uint8_t input = kChecked ? data_mem.at(i).at(in_addr) : row[i];
                // Tested after the input read, so in the checked form the padding columns still
                // test their input addresses, but not their weight addresses. Their sum stays 0:
                // the word is cleared when set is true and keeps its value otherwise.
                if (!is_real) continue;
                const int8_t weight = LaneAt<kChecked>(weight_mem, i, w_base + j);
                // Weights are signed and inputs unsigned. The product is formed in uint32_t so
                // that overflow wraps instead of being undefined: weight -2 times input 200
                // becomes 4294966896, which reads back as -400 in the int32_t word.
                s += static_cast<uint32_t>(int32_t{weight}) * uint32_t{input};
              }
              int32_t& word = LaneAt<kChecked>(acc_mem, j, out);
              word = static_cast<int32_t>(set ? s : static_cast<uint32_t>(word) + s);
              // Leaves before the trace call below, so only bf16 words are logged.
              continue;
            }
            for (uint32_t i = 0; i < c; ++i) {
              column[i] =
                  is_real ? static_cast<uint8_t>(LaneAt<kChecked>(weight_mem, i, w_base + j)) : 0;
            }
            brain_float::fp32Mac mac;
            // One MAC group takes four bf16 pairs, which is eight byte lanes. Lanes past the last
            // whole group of eight do not enter the sum.
            for (uint32_t q = 0; q < c / 8; ++q) {
              uint16_t d[4];
              uint16_t w[4];
              for (uint32_t k = 0; k < 4; ++k) {
                // A bf16 value spans two neighbouring lanes, low byte in the even one: q = 1 and k
                // = 2 give l = 12, so lanes 12 and 13 form the value.
                const uint32_t l = 8 * q + 2 * k;
                d[k] = static_cast<uint16_t>(row[l + 1] << 8 | row[l]);
                w[k] = static_cast<uint16_t>(column[l + 1] << 8 | column[l]);
              }
              const brain_float::fp32Mac g = brain_float::MacGroupDot<4, true>(d, w);
              if (q == 0) {
                mac = g;
              } else {
                mac.Accumulate(g);
              }
            }
            // The MAC state is normalized once per reduction group and only then added to the
            // stored word. Carrying it across groups would change where rounding happens and so
            // the result bits.
            const uint32_t t = ToBinary(mac.Normalize(p.a, p.b));
            int32_t& word = LaneAt<kChecked>(acc_mem, j, out);
            word = static_cast<int32_t>(set ? t : Fp32Add(static_cast<uint32_t>(word), t, true));
            log.DoIt(static_cast<int>(j), out, word, Target::Acc);
          }
        }
      }
    }
  }
}

// The lanes of one step of the vector fp32 adder (brain_float::fast::AddLanes).
constexpr uint32_t kAdderLanes = 16;

// The bf16 product inside the memories: each reduction block of every output group is one call
// of the MAC block over the rows' data words and the group's weight columns (zero past
// out_width), whose values the accumulators then take in the order Run gives them, a row of
// words at a time through the vector form of the IP's fp32 adder (Fp32Add's words).
void RunBf16InMemory(const axo::MatMul& m, DumpTransaction& log, const WeightMemory& weight_mem,
                     const DataMemory& data_mem, AccMemory& acc_mem, const Plan& p) {
  const uint32_t c = p.lanes;
  const uint32_t values = c / 2;
  // Both tables are row-major with the bf16 position along the reduction as the inner index: rows
  // has one line per input row, columns one per output column.
  std::vector<uint16_t> rows(size_t{m.input_height} * values);
  std::vector<uint16_t> columns(size_t{c} * values);
  std::vector<float> block;
  // One output row's values and the words they add to, whole groups of the vector adder's lanes
  // (the lanes past the row add zeros and are not stored).
  const uint32_t padded = (c + kAdderLanes - 1) / kAdderLanes * kAdderLanes;
  // The adder works on 16 lanes at a time, so 24 lanes need buffers of 32 entries; with buffers of
  // only 24 the second step would run past their end.
  std::vector<uint32_t> sums(padded, 0), held(padded, 0);
  const cpu::Isa isa = cpu::KernelIsa();
  for (uint32_t b = 0; b < m.batch; ++b) {
    const uint32_t in_off = m.batch_broadcast_input ? 0 : b * p.ig * m.input_stride;
    const uint32_t w_off = m.batch_broadcast_weight ? 0 : b * p.ig * m.weight_stride;
    const uint32_t out_off = b * p.og * m.input_height;
    for (uint32_t og = 0; og < p.og; ++og) {
      const uint32_t real = og + 1 == p.og ? p.real_last : c;
      for (uint32_t ig = 0; ig < p.ig; ++ig) {
        const bool set = ig == 0 && !m.accumulate;
        const uint32_t in_base = m.input_addr + in_off + ig * m.input_stride;
        const uint32_t w_base = m.weight_addr + w_off + ig * m.weight_stride + og * c;
        for (uint32_t v = 0; v < values; ++v) {
          // Raw pointers without a range test, so this form relies on the caller having tested the
          // footprint. Each value is gathered from a pair of lanes, 2v for the low byte and 2v + 1
          // for the high one.
          const uint8_t* low = data_mem[2 * v].data() + in_base;
          const uint8_t* high = data_mem[2 * v + 1].data() + in_base;
          for (uint32_t r = 0; r < m.input_height; ++r) {
            rows[size_t{r} * values + v] = static_cast<uint16_t>(high[r] << 8 | low[r]);
          }
          const int8_t* w_low = weight_mem[2 * v].data() + w_base;
          const int8_t* w_high = weight_mem[2 * v + 1].data() + w_base;
          for (uint32_t j = 0; j < c; ++j) {
            columns[size_t{j} * values + v] =
                j < real ? static_cast<uint16_t>(static_cast<uint8_t>(w_high[j]) << 8 |
                                                 static_cast<uint8_t>(w_low[j]))
                         : uint16_t{0};
          }
        }
        // Computes all rows by all columns of this reduction group at once. The result is read
        // back as input_height lines of c values, entry r * c + j belonging to row r and lane j.
        MacBlockValues(rows, m.input_height, columns, c, values, p.a, p.b, block);
        for (uint32_t r = 0; r < m.input_height; ++r) {
          const uint32_t out = m.output_addr + out_off + og * m.input_height + r;
          // Copies the bit patterns of the floats, since the accumulator holds fp32 values as raw
          // 32-bit words; a numeric conversion would store something else.
          std::memcpy(sums.data(), &block[size_t{r} * c], size_t{c} * sizeof(uint32_t));
          if (!set) {
            for (uint32_t j = 0; j < c; ++j) held[j] = static_cast<uint32_t>(acc_mem[j][out]);
            // The stored word is the first operand and the new value the second, as in Run. When
            // set is true the old words are not read at all.
            for (uint32_t j = 0; j < c; j += kAdderLanes) {
              brain_float::fast::AddLanes(isa, &held[j], &sums[j], &sums[j]);
            }
          }
          for (uint32_t j = 0; j < c; ++j) {
            int32_t& word = acc_mem[j][out];
            word = static_cast<int32_t>(sums[j]);
            log.DoIt(static_cast<int>(j), out, word, Target::Acc);
          }
        }
      }
    }
  }
}

// One reduction run; `c` is the last member, whose geometry the run takes.
template <bool kChecked>
void RunReduction(const std::vector<axo::MatMul>& run, const WeightMemory& weight_mem,
                  const DataMemory& data_mem, AccMemory& acc_mem, uint32_t l, int32_t a,
                  int32_t b_width) {
  // Supplies the widths, strides, batch count, broadcast flags, output address, accumulate flag
  // and number type for the whole run. The other members contribute only their input_addr and
  // weight_addr.
  const axo::MatMul& c = run.back();
  const uint32_t ob_count = Blocks(c.out_width, l);
  // Real columns in the last output group: width 32 on 16 lanes gives 16, not 0, and width 20
  // gives 4.
  const uint32_t ro = c.out_width % l == 0 ? l : c.out_width % l;
  const uint32_t ib_count = Blocks(c.input_width, l);
  std::vector<std::vector<uint8_t>> rows(run.size(), std::vector<uint8_t>(l));
  std::vector<uint8_t> column(l);
  for (uint32_t b = 0; b < c.batch; ++b) {
    const uint32_t bi = c.batch_broadcast_input ? 0 : ib_count * c.input_stride * b;
    const uint32_t bw = c.batch_broadcast_weight ? 0 : ib_count * c.weight_stride * b;
    const uint32_t bo = ob_count * c.input_height * b;
    for (uint32_t ob = 0; ob < ob_count; ++ob) {
      for (uint32_t ib = 0; ib < ib_count; ++ib) {
        const bool set = ib == 0 && !c.accumulate;
        for (uint32_t r = 0; r < c.input_height; ++r) {
          // The members' data words of this row, the same for every output lane.
          for (size_t m = 0; m < run.size(); ++m) {
            const uint32_t da = ib * c.input_stride + bi + r + run[m].input_addr;
            // Every member's row is loaded before the row's first output is written, so in the
            // checked form a bad input address of any member stops the row before it changes a
            // word.
            for (uint32_t s = 0; s < l; ++s) rows[m][s] = LaneAt<kChecked>(data_mem, s, da);
          }
          const uint32_t aa = c.output_addr + bo + ob * c.input_height + r;
          for (uint32_t j = 0; j < l; ++j) {
            const bool has_weights = ob + 1 != ob_count || j < ro;
            if (!c.bfloat) {
              uint32_t sum = 0;
              // Without real weights the loop is skipped and sum stays 0, so no weight address
              // past out_width is touched.
              for (size_t m = 0; m < run.size() && has_weights; ++m) {
                const uint32_t wa = ib * c.weight_stride + ob * l + bw + j + run[m].weight_addr;
                for (uint32_t s = 0; s < l; ++s) {
                  sum += static_cast<uint32_t>(int32_t{LaneAt<kChecked>(weight_mem, s, wa)}) *
                         uint32_t{rows[m][s]};
                }
              }
              int32_t& word = LaneAt<kChecked>(acc_mem, j, aa);
              word = static_cast<int32_t>(set ? sum : static_cast<uint32_t>(word) + sum);
              continue;
            }
            brain_float::fp32Mac total;
            for (size_t m = 0; m < run.size(); ++m) {
              const uint32_t wa = ib * c.weight_stride + ob * l + bw + j + run[m].weight_addr;
              for (uint32_t s = 0; s < l; ++s) {
                column[s] =
                    has_weights ? static_cast<uint8_t>(LaneAt<kChecked>(weight_mem, s, wa)) : 0;
              }
              // Each member's lane groups are accumulated in a state of its own, which is then
              // merged into total with ReductAdd. The steps are kept apart because a member
              // boundary uses a different add from a group boundary.
              brain_float::fp32Mac member;
              for (uint32_t g = 0; g < l / 8; ++g) {
                uint16_t d[4];
                uint16_t w[4];
                for (uint32_t k = 0; k < 4; ++k) {
                  const uint32_t lane = 8 * g + 2 * k;
                  d[k] = static_cast<uint16_t>(rows[m][lane + 1] << 8 | rows[m][lane]);
                  w[k] = static_cast<uint16_t>(column[lane + 1] << 8 | column[lane]);
                }
                const brain_float::fp32Mac p = brain_float::MacGroupDot<4, true>(d, w);
                if (g == 0) {
                  member = p;
                } else {
                  member.Accumulate(p);
                }
              }
              total.ReductAdd(member);
            }
            // Normalized once for the whole run, after all members are merged, so a reduction
            // group costs one fp32 addition per word however many members there are.
            const uint32_t bits = ToBinary(total.Normalize(a, b_width));
            int32_t& word = LaneAt<kChecked>(acc_mem, j, aa);
            word =
                static_cast<int32_t>(set ? bits : Fp32Add(static_cast<uint32_t>(word), bits, true));
          }
        }
      }
    }
  }
}

}  // namespace

// Returns without touching memory when there are no lanes or no batches. That early exit also
// keeps the divisions by lanes below from dividing by zero.
void ExecuteMatMul(const axo::MatMul& instr, DumpTransaction& log, WeightMemory& weight_mem,
                   DataMemory& data_mem, AccMemory& acc_mem, const axo::Arch& arch) {
  const auto lanes = static_cast<uint32_t>(arch.channels);
  if (lanes == 0 || instr.batch == 0) return;
  Plan p{lanes,
         Blocks(instr.out_width, lanes),
         Blocks(instr.input_width, lanes),
         instr.out_width % lanes == 0 ? lanes : instr.out_width % lanes,
         0,
         0};
  if (instr.bfloat) {
    p.a = MacParameterA(arch);
    p.b = MacParameterB(arch);
  }
  const int64_t batches = instr.batch;
  const int64_t last_b = batches - 1;
  // One past the last input address. With input_addr 100, 3 batches, p.ig 2, stride 8 and height
  // 4, it is 100 + 32 + 8 + 4 = 144, and the last row read is 143. The 64-bit sum keeps an end
  // beyond 2^32 from wrapping to a small address that seems to fit.
  const int64_t in_end = int64_t{instr.input_addr} +
                         (instr.batch_broadcast_input ? 0 : last_b * p.ig * instr.input_stride) +
                         (int64_t{p.ig} - 1) * instr.input_stride + instr.input_height;
  // Counts whole output groups, including padding columns whose weights are not read. At the end
  // of the memory this can select the checked form for an instruction whose real accesses all fit;
  // its results are the same.
  const int64_t w_end = int64_t{instr.weight_addr} +
                        (instr.batch_broadcast_weight ? 0 : last_b * p.ig * instr.weight_stride) +
                        (int64_t{p.ig} - 1) * instr.weight_stride + int64_t{p.og} * lanes;
  const int64_t out_end = int64_t{instr.output_addr} + batches * p.og * instr.input_height;
  const bool empty = p.og == 0 || p.ig == 0 || instr.input_height == 0;
  const bool fits =
      empty || (LanesCover(data_mem, lanes, in_end) && LanesCover(weight_mem, lanes, w_end) &&
                LanesCover(acc_mem, lanes, out_end));
  // The block form uses all c / 2 values of a row, while Run uses whole groups of eight lanes. The
  // two agree only when lanes is a multiple of 8; with 12 lanes, Run would take 4 values and the
  // block form 6.
  if (fits && instr.bfloat && lanes % 8 == 0) {
    RunBf16InMemory(instr, log, weight_mem, data_mem, acc_mem, p);
  } else if (fits) {
    Run<false>(instr, log, weight_mem, data_mem, acc_mem, p);
  } else {
    Run<true>(instr, log, weight_mem, data_mem, acc_mem, p);
  }
}

// The run is in member order with the geometry carrier last. An empty run throws before back() is
// used, and a zero lane count returns without writing. No log is passed in, so nothing is traced.
void ExecuteMatMulReductionInterconnect(std::vector<axo::MatMul> run, WeightMemory& weight_mem,
                                        DataMemory& data_mem, AccMemory& acc_mem,
                                        const axo::Arch& arch) {
  if (run.empty()) throw std::invalid_argument("reduction run without members");
  const axo::MatMul& c = run.back();
  const auto l = static_cast<uint32_t>(arch.channels);
  if (l == 0) return;
  const int32_t a = c.bfloat ? MacParameterA(arch) : 0;
  const int32_t b_width = c.bfloat ? MacParameterB(arch) : 0;
  // The whole footprint: every member's input rows and weight columns of every batch, the
  // outputs of the last member's geometry.
  const int64_t ob_count = Blocks(c.out_width, l);
  const int64_t ib_count = Blocks(c.input_width, l);
  const int64_t last_b = int64_t{c.batch} - 1;
  // A zero count means the loops of RunReduction reach no access, so the ends, which assume at
  // least one of each, are not computed.
  bool fits = c.batch == 0 || ob_count == 0 || ib_count == 0 || c.input_height == 0;
  if (!fits) {
    // Extents relative to a member's own start address, shared by all members because the geometry
    // is common. For one batch with 2 reduction groups, weight stride 32 and 2 output groups of 16
    // lanes, the weights span 32 + 32 = 64 addresses from each weight_addr.
    const int64_t in_rel = (c.batch_broadcast_input ? 0 : last_b * ib_count * c.input_stride) +
                           (ib_count - 1) * c.input_stride + c.input_height;
    const int64_t w_rel = (c.batch_broadcast_weight ? 0 : last_b * ib_count * c.weight_stride) +
                          (ib_count - 1) * c.weight_stride + ob_count * l;
    const int64_t out_end = int64_t{c.output_addr} + int64_t{c.batch} * ob_count * c.input_height;
    fits = LanesCover(acc_mem, l, out_end);
    // One member outside its memory sends the whole run to the checked form, since all members are
    // read within the same row loop.
    for (size_t m = 0; m < run.size() && fits; ++m) {
      fits = LanesCover(data_mem, l, int64_t{run[m].input_addr} + in_rel) &&
             LanesCover(weight_mem, l, int64_t{run[m].weight_addr} + w_rel);
    }
  }
  if (fits) {
    RunReduction<false>(run, weight_mem, data_mem, acc_mem, l, a, b_width);
  } else {
    RunReduction<true>(run, weight_mem, data_mem, acc_mem, l, a, b_width);
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
