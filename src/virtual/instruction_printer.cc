// Text form of the virtual and IP-level instructions.
#include "virtual/instruction_printer.h"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ir/ir_printer.h"

namespace nyra::compile::instructions {
namespace {

// Writes ", label=value" fields in the value formats of the text form: integers in decimal,
// bools as 0 or 1, the one-byte pack_block_info as a character, buffers and ids by their own
// printers.
class Out {
 public:
  explicit Out(std::ostream& os) : os_(os) {}

  // "[batch_index id2] id: "
  template <typename T>
  Out& Header(const T& i) {
    os_ << "[" << i.batch_index << " " << i.id2 << "] " << i.id << ": ";
    return *this;
  }
  template <typename T>
  Out& Text(const T& text) {
    os_ << text;
    return *this;
  }
  template <typename T>
  Out& Value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      os_ << (v ? '1' : '0');
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      os_ << static_cast<char>(v);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      os_ << static_cast<unsigned>(v);
    } else {
      os_ << v;
    }
    return *this;
  }
  template <typename T>
  Out& F(std::string_view label, const T& v) {
    os_ << ", " << label << "=";
    return Value(v);
  }
  // ", label=[" then every element followed by ", "; the caller closes the bracket.
  template <typename T>
  Out& List(std::string_view label, const std::vector<T>& items) {
    os_ << ", " << label << "=[";
    for (const T& b : items) os_ << b << ", ";
    return *this;
  }
  std::ostream& Done(std::string_view closing) { return os_ << closing; }

 private:
  std::ostream& os_;
};

template <typename T>
void PackingPart(Out& o, const T& i) {
  if (i.pack_mode == WeightPackMode::None) return;
  o.F("pack_mode", i.pack_mode).F("pack_aligned", i.pack_aligned);
  o.F("pack_block_info", i.pack_block_info);
}

void ReductionPart(Out& o, const Convolution& i) {
  if (!i.reduct_prev && !i.reduct_next) return;
  o.Text(", ").Value(i.interconnect);
  if (i.reduct_next && !i.reduct_prev) o.Text(", ReductPosFirst");
  if (i.reduct_next && i.reduct_prev) o.Text(", ReductPosMiddle");
  if (!i.reduct_next && i.reduct_prev) o.Text(", ReductPosLast");
}

// The implementation part of ActRegular, by the record it holds.
struct ActRegularImplPart {
  Out& o;
  const ActRegular& i;

  void operator()(const ActRegular::ActRegularImpl& r) const {
    o.F("bias_off", r.bias_off).F("act_off", r.act_off).F("req0_off", r.req0_off);
    o.F("req1_off", r.req1_off).F("leaky_offset", r.leaky_offset);
    o.F("i0_buf", i.input_buf).F("i0H", i.height).F("i0W", i.width);
    o.F("activationType", r.activationType).F("input0_zp", r.input0_zp);
    o.F("output0_zp", r.output0_zp).F("input1_zp", r.input1_zp).F("output1_zp", r.output1_zp);
  }
  void operator()(const ActRegular::ActRegularOrvik1Impl& r) const {
    o.F("bias_off", r.bias_off).F("act_off", r.act_off).F("req_off", r.req_off);
    o.F("leaky_offset", r.leaky_offset);
    o.F("i0_buf", i.input_buf).F("i0H", i.height).F("i0W", i.width);
    o.F("activationType", r.activationType).F("input_zp", r.input_zp);
    o.F("output_zp", r.output_zp);
  }
  void operator()(const ActRegular::ActRegularBf16Impl& r) const {
    o.F("input_buf", i.input_buf).F("act_type", r.act_type).F("lut_scale", r.lut_scale);
    o.F("lut_zp", r.lut_zp).F("bias_off", r.bias_off).F("lut_off", r.lut_off);
    o.F("ch_half", r.ch_half).F("ch_dconv", r.ch_dconv);
    o.F("int32_to_fp32_en", r.int32_to_fp32_en);
  }
  void operator()(const ActRegular::ActRegularMatMulImpl& r) const {
    o.F("input_buf", i.input_buf).F("b", r.b).F("act_type", r.act_type);
    o.F("lut_scale", r.lut_scale).F("lut_zp", r.lut_zp).F("lut_off", r.lut_off);
    o.F("exp_en", r.exp_en).F("inverse_en", r.inverse_en).F("sqrt_en", r.sqrt_en);
    o.F("flip_sign", r.flip_sign).F("input_stride", r.input_stride);
    o.F("int32_to_fp32_en", r.int32_to_fp32_en);
  }
};

struct ActResidualImplPart {
  Out& o;
  const ActResidual& i;

  void operator()(const ActResidual::ActResidualImpl& r) const {
    o.F("i1h", r.i1h).F("i1w", r.i1w).F("i0zp", r.i0zp).F("i1zp", r.i1zp).F("i2zp", r.i2zp);
    o.F("out_stride", i.out_stride).F("osub_off", i.osub_off);
    o.F("res_in_sub_off", r.res_in_sub_off).F("b0_off", r.b0_off).F("act0_off", r.act0_off);
    o.F("req0_off", r.req0_off).F("req1_off", r.req1_off).F("req2_off", r.req2_off);
    o.F("leaky_offset", r.leaky_offset);
  }
  void operator()(const ActResidual::ActResidualOrvik1Impl& r) const {
    o.F("i1h", r.i1h).F("i1w", r.i1w).F("i0zp", r.i0zp).F("i1zp", r.i1zp);
    o.F("out_stride", i.out_stride).F("osub_off", i.osub_off);
    o.F("res_in_sub_off", r.res_in_sub_off).F("b0_off", r.b0_off).F("act0_off", r.act0_off);
    o.F("req0_off", r.req0_off).F("req1_off", r.req1_off).F("leaky_offset", r.leaky_offset);
  }
  void operator()(const ActResidual::ActResidualBf16Impl& r) const {
    o.F("i0s", r.i0s).F("i1s", r.i1s).F("i1w", r.i1w).F("out_stride", i.out_stride);
    o.F("out_subtile_off", i.osub_off).F("res_in_sub_off", r.res_in_sub_off);
    o.F("act_type", r.act_type).F("lut_scale", r.lut_scale).F("lut_zp", r.lut_zp);
    o.F("bias_off", r.bias_off).F("lut_off", r.lut_off).F("ch_half", r.ch_half);
    o.F("ch_dconv", r.ch_dconv).F("int32_to_fp32_en", r.int32_to_fp32_en);
  }
  void operator()(const ActResidual::ActResidualMatMulImpl& r) const {
    o.F("i0s", r.i0s).F("b", r.b).F("out_stride", i.out_stride).F("act_type", r.act_type);
    o.F("lut_scale", r.lut_scale).F("lut_zp", r.lut_zp).F("lut_off", r.lut_off);
    o.F("exp_en", r.exp_en).F("inverse_en", r.inverse_en).F("sqrt_en", r.sqrt_en);
    o.F("flip_sign0", r.flip_sign0).F("flip_sign1", r.flip_sign1);
    o.F("add_before_act", r.add_before_act).F("mul_enable", r.mul_enable);
    o.F("bcast_type", r.bcast_type).F("res_offset", r.res_offset);
    o.F("res_input_sub_tile_offset", r.res_input_sub_tile_offset);
    o.F("int32_to_fp32_en", r.int32_to_fp32_en);
  }
};

// ActResidual and ActResidualNoAcc differ only in their tag and in which input buffers they
// show.
template <typename I0, typename I1>
std::ostream& PrintResidual(std::ostream& os, const ActResidual& i, std::string_view tag,
                            const I0& i0_buf, const I1& i1_buf) {
  Out o(os);
  o.Header(i).Text(tag).Text(" [").Text(i.loc.tensor.id).Text("](dest=").Value(i.dest);
  o.F("i0_buf", i0_buf).F("i1_buf", i1_buf).F("param_buf", i.param_buf);
  o.F("i0h", i.i0h).F("i0w", i.i0w).F("o_off", i.osub_off);
  std::visit(ActResidualImplPart{o, i}, i.impl);
  return o.List("duplicates", i.duplicates).Done("])");
}

template <typename T>
std::ostream& PrintMaxPool(std::ostream& os, const T& i, std::string_view tag) {
  Out o(os);
  o.Header(i).Text(tag).Text("(dest=").Value(i.dest);
  o.F("dbuf", i.dbuf).F("toh", i.toh).F("tow", i.tow).F("tih", i.tih).F("tiw", i.tiw);
  o.F("tpad", i.tpad).F("lpad", i.lpad).F("ph", i.ph).F("pw", i.pw).F("ys", i.ys).F("xs", i.xs);
  o.F("acc", i.acc).Text(", ").Value(i.signed_input);
  return o.List("duplicates", i.duplicates).Done("])");
}

template <typename T>
std::ostream& PrintDummyLoad(std::ostream& os, const T& i) {
  return os << "DummyLoad(dest=" << i.dest << ")";
}
template <typename T>
std::ostream& PrintDummyStore(std::ostream& os, const T& i) {
  return os << "DummyStore(source=" << i.source << ")";
}

struct PrintVisitor {
  std::ostream& os;
  template <typename T>
  std::ostream& operator()(const T& i) const {
    return os << i;
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, InterconnectType t) {
  switch (t) {
    case InterconnectType::None:
      return os << "None";
    case InterconnectType::SharedData:
      return os << "SharedData";
    case InterconnectType::SharedWeight:
      return os << "SharedWeight";
    case InterconnectType::WideInput:
      return os << "WideInput";
    case InterconnectType::WideKernel:
      return os << "WideKernel";
  }
  return os << "?? IC type";
}

std::ostream& operator<<(std::ostream& os, WeightPackMode m) {
  switch (m) {
    case WeightPackMode::None:
      return os << "None";
    case WeightPackMode::Index:
      return os << "Index";
    case WeightPackMode::Mask:
      return os << "Mask";
    case WeightPackMode::PlaneMask:
      return os << "PlaneMask";
  }
  return os << "???";
}

std::ostream& operator<<(std::ostream& os, ExtMemType t) {
  switch (t) {
    case ExtMemType::ExtDataBuf:
      return os << "ExtDataBuf";
    case ExtMemType::ExtParamBuf:
      return os << "ExtParamBuf";
  }
  return os << "???";
}

std::ostream& operator<<(std::ostream& os, const LoadWeight& i) {
  Out o(os);
  o.Header(i).Text("LoadWeight(dest=").Value(i.dest);
  o.F("buff_addr", i.buff_addr).F("count", i.count).List("duplicates", i.duplicates);
  o.Text("])");
  if (i.wkm_idx != 0) {
    o.F("wkm_idx", i.wkm_idx).F("wkm_height", i.wkm_height).F("wkm_width", i.wkm_width);
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const LoadTile& i) {
  Out o(os);
  o.Header(i).Text("LoadTile(dest=").Value(i.dest);
  o.F("addr", i.addr).F("stride", i.stride).F("local_stride", i.local_stride);
  o.F("subtile_offset", i.subtile_offset).F("h", i.h).F("w", i.w).F("d", i.d);
  o.F("duplicate", i.duplicate);
  if (i.is_fill) o.Text(", is_fill=true");
  o.F("ch_half", i.ch_half).F("ch_half_zero", i.ch_half_zero).F("fp32_to_bf16", i.fp32_to_bf16);
  return o.List("duplicates", i.duplicates).Done("])");
}

std::ostream& operator<<(std::ostream& os, const FillTile& i) {
  Out o(os);
  o.Header(i).Text("FillTile(dest=").Value(i.dest);
  o.F("spill", i.spill).F("h", i.h).F("w", i.w).F("stride", i.stride);
  o.F("local_stride", i.local_stride).F("offset", i.offset);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const StoreTile& i) {
  Out o(os);
  o.Header(i).Text("StoreTile(bufferAddr=").Value(i.bufferAddr);
  o.F("databuf", i.databuf).F("stride", i.stride).F("h", i.h).F("w", i.w);
  o.F("input_stride", i.input_stride).F("tile_depth", i.tile_depth).F("ch_half", i.ch_half);
  o.F("bf16_to_fp32", i.bf16_to_fp32);
  if (i.is_spill) o.Text(", is_spill=true");
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const SpillTile& i) {
  Out o(os);
  o.Header(i).Text("SpillTile(dest_buf=").Value(i.dest_buf);
  o.F("databuf", i.databuf).F("h", i.h).F("w", i.w);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const Convolution& i) {
  Out o(os);
  o.Header(i).Text("Conv(dest=").Value(i.dest);
  o.F("acc", i.acc).F("dbuf", i.dbuf).F("wbuf", i.wbuf).F("toh", i.toh).F("tow", i.tow);
  o.F("tih", i.tih).F("tiw", i.tiw).F("tpad", i.tpad).F("lpad", i.lpad).F("kh", i.kh);
  o.F("kw", i.kw).F("ys", i.ys).F("xs", i.xs).F("acc", i.accumulate).F("dil_h", i.dil_h);
  o.F("dil_w", i.dil_w).F("inStride", i.inStride).F("isub_off", i.isub_off);
  o.F("is_small", i.is_small).F("is_transposed", i.is_transposed).F("bf16_on", i.bf16_on);
  PackingPart(o, i);
  ReductionPart(o, i);
  o.Text(")");
  o.F("wait_for_idle", i.wait_for_idle).F("lock_group", i.lock_group).F("w_ord", i.w_ord);
  o.F("d_ord", i.d_ord).F("w_cnt", i.w_cnt).F("d_cnt", i.d_cnt);
  return os;
}

std::ostream& operator<<(std::ostream& os, const DWConvolution& i) {
  Out o(os);
  o.Header(i).Text("DepthWiseConv(dest=").Value(i.dest);
  o.F("acc", i.acc).F("dbuf", i.dbuf).F("wbuf", i.wbuf).F("toh", i.toh).F("tow", i.tow);
  o.F("tih", i.tih).F("tiw", i.tiw).F("tpad", i.tpad).F("lpad", i.lpad).F("kh", i.kh);
  o.F("kw", i.kw).F("ys", i.ys).F("xs", i.xs).F("acc", i.accumulate).F("dil_h", i.dil_h);
  o.F("dil_w", i.dil_w).F("inStride", i.inStride).F("isub_off", i.isub_off);
  o.F("bf16_on", i.bf16_on).F("is_fast", i.is_fast);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const ActRegular& i) {
  Out o(os);
  o.Header(i).Text("ActRegular(dest=").Value(i.dest).F("param_buf", i.param_buf);
  std::visit(ActRegularImplPart{o, i}, i.impl);
  o.F("out_stride", i.out_stride).F("osub_off", i.osub_off).F("height", i.height);
  o.F("width", i.width);
  return o.List("duplicates", i.duplicates).Done("])");
}

std::ostream& operator<<(std::ostream& os, const ActResidual& i) {
  return PrintResidual(os, i, "ActResidual", i.i0_buf, i.i1_buf);
}

std::ostream& operator<<(std::ostream& os, const ActResidualNoAcc& i) {
  return PrintResidual(os, i, "ActResidualNoAcc", i.i0_buf, i.i1_buf);
}

std::ostream& operator<<(std::ostream& os, const Upsampling& i) {
  Out o(os);
  o.Header(i).Text("Upsampling(dest=").Value(i.dest);
  o.F("param_buf", i.param_buf).F("in_buf", i.in_buf).F("oH", i.oH).F("oW", i.oW);
  o.F("dim_off_h", i.dim_off_h).F("dim_off_w", i.dim_off_w).F("dim_start_h", i.dim_start_h);
  o.F("dim_start_w", i.dim_start_w).F("in_stride", i.in_stride);
  return o.List("duplicates", i.duplicates).Done("])");
}

std::ostream& operator<<(std::ostream& os, const RunMaxPool& i) {
  return PrintMaxPool(os, i, "RunMaxPool");
}

std::ostream& operator<<(std::ostream& os, const RunMaxPoolBf16& i) {
  return PrintMaxPool(os, i, "RunMaxPoolBf16");
}

std::ostream& operator<<(std::ostream& os, const MergeSubTiles& i) {
  Out o(os);
  o.Header(i).Text("MergeSubTiles(dest=").Value(i.dest).Text(", inputs=[");
  for (const BufferVariant& b : i.inputs) o.Value(b).Text(",");
  o.Text("], oH=").Value(i.oH).F("oW", i.oW);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const MatMulLoadTile& i) {
  Out o(os);
  o.Header(i).Text("MatMulLoadTile(dest=").Value(i.dest);
  o.F("addr", i.addr).F("th", i.th).F("tw", i.tw).F("in_stride", i.in_stride);
  o.F("out_stride", i.out_stride).F("subtile_offset", i.subtile_offset);
  o.F("y_offset", i.y_offset).F("fp32_to_bf16", i.fp32_to_bf16).F("is_fill", i.is_fill);
  o.F("src_mem_type", i.src_mem_type);
  return o.List("duplicates", i.duplicates).Done("])");
}

std::ostream& operator<<(std::ostream& os, const MatMulLoadWeight& i) {
  Out o(os);
  o.Header(i).Text("MatMulLoadWeight(dest=").Value(i.dest);
  o.F("addr", i.addr).F("th", i.th).F("tw", i.tw).F("input_stride", i.input_stride);
  o.F("output_stride", i.output_stride).F("subtile_offset", i.subtile_offset);
  o.F("y_offset", i.y_offset).F("fp32_to_bf16", i.fp32_to_bf16).F("is_fill", i.is_fill);
  o.F("src_mem_type", i.src_mem_type);
  return o.List("duplicates", i.duplicates).Done("])");
}

std::ostream& operator<<(std::ostream& os, const MatMul& i) {
  Out o(os);
  o.Header(i).Text("MatMul[").Text(i.loc.tensor.id).Text("](dest=").Value(i.dest);
  o.F("acc", i.acc).F("ibuf", i.ibuf).F("wbuf", i.wbuf).F("ob", i.batch).F("ow", i.ow);
  o.F("oh", i.oh).F("iw", i.iw).F("ih", i.ih).F("input_stride", i.input_stride);
  o.F("weight_stride", i.weight_stride).F("accumulate", i.accumulate).F("bf16on", i.bf16on);
  o.F("w_batch", i.w_batch).F("batch", i.batch).F("tile_off_in", i.tile_off_in);
  o.F("tile_off_w", i.tile_off_w);
  PackingPart(o, i);
  o.F("wait_for_idle", i.wait_for_idle).F("lock_group", i.lock_group).F("w_ord", i.w_ord);
  o.F("d_ord", i.d_ord).F("w_cnt", i.w_cnt).F("d_cnt", i.d_cnt);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const MatMulStoreTile& i) {
  Out o(os);
  o.Header(i).Text("MMStoreTile(bufferAddr=").Value(i.bufferAddr);
  o.F("databuf", i.databuf).F("ostride", i.ostride).F("h", i.h).F("w", i.w);
  o.F("istride", i.istride).F("y_offset", i.y_offset).F("subtile_offset", i.subtile_offset);
  o.F("bf16_to_fp32", i.bf16_to_fp32);
  if (i.is_spill) o.Text(", is_spill=true");
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const MatMulStoreWeight& i) {
  Out o(os);
  o.Header(i).Text("MMStoreWeight(bufferAddr=").Value(i.bufferAddr);
  o.F("databuf", i.databuf).F("ostride", i.ostride).F("h", i.h).F("w", i.w);
  o.F("istride", i.istride).F("y_offset", i.y_offset).F("bf16_to_fp32", i.bf16_to_fp32);
  if (i.is_spill) o.Text(", is_spill=true");
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const Bf16MatReduceMax& i) {
  Out o(os);
  o.Header(i).Text("Bf16MatReduceMax(dest=").Value(i.dest);
  o.F("ibuf", i.ibuf).F("istride", i.istride).F("ostride", i.ostride).F("offset", i.offset);
  o.F("ih", i.ih).F("iw", i.iw).F("batch", i.batch);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const ConvertType& i) {
  Out o(os);
  o.Header(i).Text("[").Text(i.loc.tensor.id).Text("]ConvertType(dest=").Value(i.dest);
  o.F("ibuf", i.ibuf).F("pbuf", i.pbuf).F("i_stride", i.i_stride).F("o_stride", i.o_stride);
  o.F("in_h", i.in_h).F("in_w", i.in_w).F("signed", i.is_signed).F("ch_half", i.ch_half);
  o.F("bcast_dmem", i.bcast_dmem).F("bf16_to_i8", i.bf16_to_i8);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const RunReshaper& i) {
  Out o(os);
  o.Header(i).Text("RunReshaper(dest_buf=").Value(i.dest_buf);
  o.F("input_buf", i.input_buf).F("code_buf", i.code_buf);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const DummyLoad<WBuf>& i) {
  return PrintDummyLoad(os, i);
}
std::ostream& operator<<(std::ostream& os, const DummyLoad<DBuf>& i) {
  return PrintDummyLoad(os, i);
}
std::ostream& operator<<(std::ostream& os, const DummyStore<WBuf>& i) {
  return PrintDummyStore(os, i);
}
std::ostream& operator<<(std::ostream& os, const DummyStore<DBuf>& i) {
  return PrintDummyStore(os, i);
}

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& i) {
  Out o(os);
  o.Header(i).Text("BiasAddSetup(buf=").Value(i.buf).F("enable", i.enable).F("off", i.off);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const ActivationSetup& i) {
  struct Part {
    Out& o;
    void operator()(const ActivationSetup::ActivationSetupImpl& p) const {
      o.F("type", p.type).F("off", p.off);
    }
    void operator()(const ActivationSetup::ActivationSetupOrvik1Impl& p) const {
      o.F("enable", p.enable).F("type", p.type).F("off", p.off);
    }
  };
  Out o(os);
  o.Header(i).Text("ActivationSetup(buf=").Value(i.buf);
  std::visit(Part{o}, i.params);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const RequantizeSetup& i) {
  struct Part {
    Out& o;
    void operator()(const RequantizeSetup::RequantizeSetupImpl& p) const {
      o.F("branch", p.branch).F("inZp", p.inZp).F("outZp", p.outZp).F("off", p.off);
    }
    void operator()(const RequantizeSetup::RequantizeSetupOrvik1Impl& p) const {
      o.F("branch", p.branch).F("enable", p.enable).F("inZp", p.inZp).F("outZp", p.outZp);
      o.F("off", p.off);
    }
  };
  Out o(os);
  o.Header(i).Text("RequantizeSetup(buf=").Value(i.buf);
  std::visit(Part{o}, i.params);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const ScaleSetup& i) {
  Out o(os);
  o.Header(i).Text("ScaleSetup(buf=").Value(i.buf);
  o.F("dim_off", i.dim_off).F("dim_sel", i.dim_sel).F("dim_size", i.dim_size);
  o.F("dim_start", i.dim_start).F("offset", i.offset);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const RunPipeline& i) {
  Out o(os);
  o.Header(i).Text("RunPipeline(dest=").Value(i.dest);
  o.F("input0", i.input0).F("input1", i.input1).F("p#", i.pattern).F("i0H", i.i0H);
  o.F("i0W", i.i0W).F("i1H", i.i1H).F("i1W", i.i1W).F("out_stride", i.out_stride);
  o.F("osub_off", i.osub_off).F("res_in_sub_off", i.res_in_sub_off).F("pattern", i.pattern);
  return o.List("dup", i.dup).Done("])");
}

std::ostream& operator<<(std::ostream& os, const RunScale& i) {
  Out o(os);
  o.Header(i).Text("RunScale(dest=").Value(i.dest);
  o.F("input", i.input).F("in_stride", i.in_stride).F("oH", i.oH).F("oW", i.oW);
  o.Text(", ").Value(i.is_bf16);
  return o.List("duplicates", i.duplicates).Done("])");
}

std::ostream& operator<<(std::ostream& os, const ApproximationSetup& i) {
  Out o(os);
  o.Header(i).Text("ApproximationSetup(buf=").Value(i.buf).Text(", ").Value(i.offset);
  o.F("enable", i.enable).F("offset_enable", i.offset_enable);
  o.F("approx_offset", i.approx_offset).F("lut_scale", i.lut_scale).F("lut_zp", i.lut_zp);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const RunPipelineBf16& i) {
  Out o(os);
  o.Header(i).Text("RunPipelineBf16(dest=").Value(i.dest);
  o.F("input0", i.input0).F("input1", i.input1).F("i0H", i.i0H).F("i0W", i.i0W);
  o.F("i1W", i.i1W).F("i0s", i.i0s).F("i1s", i.i1s).F("output_stride", i.output_stride);
  o.F("ch_half", i.ch_half).F("ch_sel_dconv", i.ch_sel_dconv).F("mul_enable", i.mul_enable);
  o.F("broad_cast_acc_mem", i.broad_cast_acc_mem);
  o.F("broad_cast_data_mem", i.broad_cast_data_mem).F("exp_enable", i.exp_enable);
  o.F("inverse_mul_enable", i.inverse_mul_enable).F("sqrt_enable", i.sqrt_enable);
  o.F("datamem_selector", i.datamem_selector);
  o.F("approximation_enable", i.approximation_enable);
  o.F("residual_offset", i.residual_offset);
  o.F("n.output_sub_tile_offset", i.output_sub_tile_offset);
  o.F("res_input_sub_tile_offset", i.res_input_sub_tile_offset);
  return o.List("dup", i.dup).Done("])");
}

std::ostream& operator<<(std::ostream& os, const BiasAddSetupBf16& i) {
  Out o(os);
  o.Header(i).Text("BiasAddSetupBf16(buf=").Value(i.buf);
  o.F("enable", i.enable).F("int32_to_fp32_en", i.int32_to_fp32_en).F("off", i.off);
  o.F("ch_half", i.ch_half);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const MatMulRunPipelineBf16& i) {
  Out o(os);
  o.Header(i).Text("MatMulRunPipelineBf16(dest=").Value(i.dest);
  o.F("input0", i.input0).F("input1", i.input1).F("b", i.b).F("i0H", i.i0H).F("i0W", i.i0W);
  o.F("i0s", i.i0s).F("output_stride", i.output_stride).F("mul_enable", i.mul_enable);
  o.F("exp_enable", i.exp_enable).F("inverse_mul_enable", i.inverse_mul_enable);
  o.F("sqrt_enable", i.sqrt_enable).F("datamem_selector", i.datamem_selector);
  o.F("approximation_enable", i.approximation_enable).F("i0_bc_r", i.i0_bc_r);
  o.F("i0_bc_c", i.i0_bc_c).F("i1_bc_r", i.i1_bc_r).F("i1_bc_c", i.i1_bc_c);
  o.F("residual_offset", i.residual_offset);
  o.F("n.output_sub_tile_offset", i.output_sub_tile_offset);
  o.F("res_input_sub_tile_offset", i.res_input_sub_tile_offset);
  return o.List("dup", i.dup).Done("])");
}

std::ostream& operator<<(std::ostream& os, const ConversionSetup& i) {
  Out o(os);
  o.Header(i).Text("ConversionSetup(param=").Value(i.param).F("ch_half", i.ch_half);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const RunConversion& i) {
  Out o(os);
  o.Header(i).Text("RunConversion(dest_buf=").Value(i.dest_buf);
  o.F("input_buf", i.input_buf).F("param_buf", i.param_buf).F("ostride", i.ostride);
  o.F("iheight", i.iheight).F("iwidth", i.iwidth).F("is_signed", i.is_signed);
  o.F("ch_half", i.ch_half).F("bcast_dmem", i.bcast_dmem).F("bf16_to_int8", i.bf16_to_int8);
  return o.Done(")");
}

std::ostream& operator<<(std::ostream& os, const InstructionVariant& i) {
  return std::visit(PrintVisitor{os}, i);
}
std::ostream& operator<<(std::ostream& os, const LoweredInstructionVariant& i) {
  return std::visit(PrintVisitor{os}, i);
}
std::ostream& operator<<(std::ostream& os, const PrintableInstructionVariant& i) {
  return std::visit(PrintVisitor{os}, i);
}

}  // namespace nyra::compile::instructions
