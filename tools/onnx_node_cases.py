#!/usr/bin/env python3
"""Turns the single-operator node tests of the ONNX test data package into cases for the float32
interpreter: for every node test whose operator maps onto IR nodes in float32, a saved IR graph
(the libnop form that nyra::ir::RestoreFunc reads) with the test's weights as constants, and its
input and expected output tensors as raw float32 files. Tests the IR cannot express are listed
with the reason.

Usage: onnx_node_cases.py OUTPUT_DIR

OUTPUT_DIR/manifest.txt holds one line per case, "case <dir> <operator> <test name>", or per
skipped test, "skip <operator> <test name> <reason>". A case directory holds graph.nyir,
input_<i>.bin (one per Var node, in node order) and output_<i>.bin (one per graph output), each
in the IR tensor's own element order.
"""

import glob
import math
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import onnx
from onnx import numpy_helper


# ---- The saved IR graph format (libnop encoding) ----

class NopWriter:
    """libnop's encoding of the values an IR graph holds."""

    def __init__(self):
        self.out = bytearray()

    def size(self, value):
        if value <= 0x7F:
            self.out.append(value)
        elif value <= 0xFF:
            self.out += bytes([0x80, value])
        elif value <= 0xFFFF:
            self.out += b"\x81" + struct.pack("<H", value)
        elif value <= 0xFFFFFFFF:
            self.out += b"\x82" + struct.pack("<I", value)
        else:
            self.out += b"\x83" + struct.pack("<Q", value)

    def i32(self, value):
        value = int(value)
        if 0 <= value <= 0x7F:
            self.out.append(value)
        else:
            self.out += b"\x86" + struct.pack("<i", value)

    def f32(self, value):
        self.out += b"\x88" + struct.pack("<f", value)

    def f64(self, value):
        self.out += b"\x89" + struct.pack("<d", value)

    def boolean(self, value):
        self.out.append(0x01 if value else 0x00)

    def string(self, text):
        data = text.encode()
        self.out.append(0xBD)
        self.size(len(data))
        self.out += data

    def binary(self, data):
        self.out.append(0xBC)
        self.size(len(data))
        self.out += data

    def structure(self, count):
        self.out.append(0xB9)
        self.size(count)

    def array(self, count):
        self.out.append(0xBA)
        self.size(count)

    def variant(self, index):
        self.out.append(0xB8)
        self.i32(index)


FLOAT32 = 3  # nyra::ir::DataType::Float32
LAYOUT_BY_RANK = {1: "W", 2: "HW", 3: "CHW", 4: "NCHW"}

# Alternative indices of the external node variant; every saved graph stores them.
NODE_INDEX = {
    "Var": 0, "FloatVecConstant": 1, "ReLU": 3, "AddOp": 4, "Conv2d": 7, "Clip": 8,
    "BiasAdd": 13, "Pad": 15, "OutputNode": 18, "MaxPool2d": 19, "AvgPooling2d": 24,
    "Concatenate": 26, "UpsamplingFp": 27, "LeakyReLUFp": 28, "HSwishFp": 30, "Sigmoid": 32,
    "TransConv2d": 33, "LayerNorm": 36, "MatMul": 37,
}


class Tensor:
    def __init__(self, tensor_id, shape, layout=None):
        self.id = tensor_id
        self.shape = [int(e) for e in shape]
        self.layout = layout or LAYOUT_BY_RANK[len(self.shape)]

    def write(self, w):
        w.structure(3)
        w.i32(FLOAT32)
        w.structure(4)
        w.binary(struct.pack("<%di" % len(self.shape), *self.shape))
        w.i32(len(self.shape))
        w.i32(int(np.prod(self.shape, dtype=np.int64)))
        w.structure(1)
        w.binary(self.layout.encode())
        w.string(self.id)


def write_field(w, kind, value):
    if kind == "tensor":
        value.write(w)
    elif kind == "tensors":
        w.array(len(value))
        for t in value:
            t.write(w)
    elif kind == "floats":
        w.array(len(value))
        for v in value:
            w.f32(float(v))
    elif kind == "i32":
        w.i32(value)
    elif kind == "f32":
        w.f32(value)
    elif kind == "f64":
        w.f64(value)
    elif kind == "bool":
        w.boolean(value)
    elif kind == "str":
        w.string(value)
    elif kind == "pair":  # Strides and Dilations: h, w
        w.structure(2)
        w.i32(value[0])
        w.i32(value[1])
    elif kind == "padding":  # t, b, l, r
        w.structure(4)
        for v in value:
            w.i32(v)
    else:
        raise ValueError(kind)


def graph_bytes(nodes):
    """A Graph of the given (kind, [(field kind, value), ...]) nodes and no quantisation map."""
    w = NopWriter()
    w.structure(2)
    w.array(len(nodes))
    for kind, fields in nodes:
        w.variant(NODE_INDEX[kind])
        w.structure(len(fields))
        for field_kind, value in fields:
            write_field(w, field_kind, value)
    w.out += b"\xbb\x00"  # the empty quantisation map
    return bytes(w.out)


# ---- Mapping one ONNX node onto IR nodes ----

class Skip(Exception):
    pass


class Case:
    """One node test with one data set, being turned into IR nodes."""

    def __init__(self, node, inputs, outputs):
        self.node = node
        self.attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
        self.inputs = inputs  # by node input position; None for an absent optional input
        self.outputs = outputs
        self.nodes = []
        self.var_data = []
        self.output_tensors = []
        self.output_data = []
        self.constants = 0

    def attr(self, name, default=None):
        value = self.attrs.get(name, default)
        return value.decode() if isinstance(value, bytes) else value

    def input(self, i):
        return self.inputs[i] if i < len(self.inputs) else None

    def float_input(self, i):
        a = self.input(i)
        if a is None or a.dtype != np.float32:
            raise Skip("input %d is %s, not float32" % (i, "absent" if a is None else a.dtype))
        return a

    def var(self, array, shape=None, layout=None):
        shape = list(array.shape) if shape is None else shape
        if len(shape) not in LAYOUT_BY_RANK:
            raise Skip("a tensor of rank %d" % len(shape))
        t = Tensor("x%d" % len(self.var_data), shape, layout)
        self.nodes.insert(len(self.var_data), ("Var", [("tensor", t)]))
        self.var_data.append(np.ascontiguousarray(array, dtype=np.float32).reshape(shape))
        return t

    def constant(self, array, shape=None, layout=None):
        array = np.ascontiguousarray(array, dtype=np.float32)
        shape = list(array.shape) if shape is None else shape
        t = Tensor("c%d" % self.constants, shape, layout)
        self.constants += 1
        self.nodes.append(("FloatVecConstant", [("floats", array.ravel()), ("tensor", t)]))
        return t

    def intermediate(self, name, shape, layout=None):
        return Tensor(name, shape, layout)

    def output(self, j=0, shape=None, layout=None):
        expected = self.outputs[j]
        if expected.dtype != np.float32:
            raise Skip("output %d is %s, not float32" % (j, expected.dtype))
        shape = list(expected.shape) if shape is None else shape
        if len(shape) not in LAYOUT_BY_RANK:
            raise Skip("an output of rank %d" % len(shape))
        t = Tensor("out%d" % j, shape, layout)
        self.output_tensors.append(t)
        self.output_data.append(np.ascontiguousarray(expected).reshape(shape))
        return t

    def add(self, kind, fields):
        self.nodes.append((kind, fields))

    def only_outputs(self, count, what):
        if len([o for o in self.node.output if o]) > count:
            raise Skip(what)


def same_pads(auto_pad, in_len, stride, window):
    out = -(-in_len // stride)
    total = max(0, (out - 1) * stride + window - in_len)
    small = total // 2
    return (small, total - small) if auto_pad == "SAME_UPPER" else (total - small, small)


def spatial(case, rank):
    """Kernel-node attributes as 2-D ones: a 1-D node reads as height 1."""
    if rank not in (3, 4):
        raise Skip("a %d-D operation" % (rank - 2))
    dims = rank - 2

    def pairs(name, default):
        value = list(case.attr(name, [default] * dims))
        return [default] * (2 - dims) + value

    pads = list(case.attr("pads", [0] * (2 * dims)))
    begin, end = pads[:dims], pads[dims:]
    begin = [0] * (2 - dims) + begin
    end = [0] * (2 - dims) + end
    return pairs, begin, end


def as4d(a):
    return a.reshape(a.shape[:2] + (1,) * (4 - a.ndim) + a.shape[2:])


def map_elementwise(kind, extra=None):
    def mapper(case):
        x = case.var(case.float_input(0))
        fields = [("tensor", x)] + (extra(case) if extra else []) + [("tensor", case.output())]
        case.add(kind, fields)
    return mapper


def map_clip(case):
    x = case.var(case.float_input(0))
    lo, hi = case.attr("min", -math.inf), case.attr("max", math.inf)
    if case.input(1) is not None:
        lo = float(case.float_input(1))
    if case.input(2) is not None:
        hi = float(case.float_input(2))
    case.add("Clip", [("f32", lo), ("f32", hi), ("tensor", x), ("tensor", case.output())])


def map_add(case):
    a, b = case.float_input(0), case.float_input(1)
    out_shape = case.outputs[0].shape
    if a.shape != out_shape:
        a, b = b, a
    if a.shape != out_shape:
        raise Skip("both operands are broadcast")
    if b.size == 1:
        raise Skip("a one-element addend (the IR's scalar addition is int32 only)")
    lhs, rhs = case.var(a), case.var(b)
    case.add("AddOp", [("tensor", lhs), ("tensor", rhs), ("tensor", case.output())])


def map_conv(case):
    x, w = case.float_input(0), case.float_input(1)
    pairs, begin, end = spatial(case, x.ndim)
    strides, dilations = pairs("strides", 1), pairs("dilations", 1)
    kernel = [1] * (4 - x.ndim) + list(w.shape[2:])
    auto_pad = case.attr("auto_pad", "NOTSET")
    in_hw = [1] * (4 - x.ndim) + list(x.shape[2:])
    if auto_pad in ("SAME_UPPER", "SAME_LOWER"):
        for i in range(2):
            window = (kernel[i] - 1) * dilations[i] + 1
            begin[i], end[i] = same_pads(auto_pad, in_hw[i], strides[i], window)
    elif auto_pad == "VALID":
        begin, end = [0, 0], [0, 0]
    x4, w4 = as4d(x), as4d(w)
    out4 = list(as4d(case.outputs[0]).shape)
    group = case.attr("group", 1)
    xt = case.var(x4)
    wt = case.constant(w4, layout="OIHW")
    conv_out = case.intermediate("conv", out4) if case.input(2) is not None else None
    y = conv_out or case.output(shape=out4)
    case.add("Conv2d", [("pair", dilations), ("padding", (begin[0], end[0], begin[1], end[1])),
                        ("pair", strides), ("i32", group), ("i32", w.shape[0]), ("tensor", xt),
                        ("tensor", wt), ("tensor", y)])
    if conv_out is not None:
        bias = case.constant(case.float_input(2), layout="C")
        case.add("BiasAdd", [("tensor", conv_out), ("tensor", bias),
                             ("tensor", case.output(shape=out4))])


def map_conv_transpose(case):
    x, w = case.float_input(0), case.float_input(1)
    if case.input(2) is not None:
        raise Skip("a bias input")
    pairs, begin, end = spatial(case, x.ndim)
    strides, dilations = pairs("strides", 1), pairs("dilations", 1)
    output_padding = pairs("output_padding", 0)
    group = case.attr("group", 1)
    x4, w4 = as4d(x), as4d(w)
    kernel = list(w4.shape[2:])
    out4 = list(as4d(case.outputs[0]).shape)
    auto_pad = case.attr("auto_pad", "NOTSET")
    for i in range(2):
        full = strides[i] * (x4.shape[2 + i] - 1) + output_padding[i] + \
            (kernel[i] - 1) * dilations[i] + 1
        if case.attr("output_shape") is not None or auto_pad in ("SAME_UPPER", "SAME_LOWER"):
            total = full - out4[2 + i]
            if auto_pad == "SAME_UPPER":
                begin[i], end[i] = total // 2, total - total // 2
            else:
                begin[i], end[i] = total - total // 2, total // 2
        # The extra output rows and columns of output_padding come off the trailing padding,
        # which may become negative.
        end[i] -= output_padding[i]
        if begin[i] < 0:
            raise Skip("negative leading padding")
    # ONNX weights are (C, M / group, kH, kW); the IR's are (M, C / group, kH, kW).
    c, m_per_group = w4.shape[0], w4.shape[1]
    c_per_group = c // group
    ir_w = w4.reshape(group, c_per_group, m_per_group, *kernel).transpose(0, 2, 1, 3, 4)
    ir_w = ir_w.reshape(group * m_per_group, c_per_group, *kernel)
    xt = case.var(x4)
    wt = case.constant(ir_w, layout="OIHW")
    case.add("TransConv2d", [("pair", dilations), ("padding", (begin[0], end[0], begin[1], end[1])),
                             ("pair", strides), ("i32", group), ("i32", group * m_per_group),
                             ("tensor", xt), ("tensor", wt), ("tensor", case.output(shape=out4))])


def map_max_pool(case):
    case.only_outputs(1, "the indices output")
    x = case.float_input(0)
    pairs, begin, end = spatial(case, x.ndim)
    if any(d != 1 for d in pairs("dilations", 1)):
        raise Skip("dilated pooling")
    if case.attr("storage_order", 0) != 0:
        raise Skip("column-major indices")
    kernel = [1] * (4 - x.ndim) + list(case.attr("kernel_shape"))
    strides = pairs("strides", 1)
    x4 = as4d(x)
    out4 = list(as4d(case.outputs[0]).shape)
    auto_pad = case.attr("auto_pad", "NOTSET")
    for i in range(2):
        in_len = x4.shape[2 + i]
        if auto_pad in ("SAME_UPPER", "SAME_LOWER"):
            begin[i], end[i] = same_pads(auto_pad, in_len, strides[i], kernel[i])
        elif auto_pad == "VALID":
            begin[i], end[i] = 0, 0
        # Ceil mode's last window reaches past the padding: pad the end that far (max pooling
        # skips padded positions, as ONNX does).
        end[i] = max(end[i], (out4[2 + i] - 1) * strides[i] + kernel[i] - in_len - begin[i])
    case.add("MaxPool2d", [("tensor", case.var(x4)), ("i32", kernel[0]), ("i32", kernel[1]),
                           ("pair", strides), ("padding", (begin[0], end[0], begin[1], end[1])),
                           ("tensor", case.output(shape=out4))])


def map_global_average_pool(case):
    x = case.float_input(0)
    if x.ndim != 4:
        raise Skip("a %d-D pooling" % (x.ndim - 2))
    if x.shape[0] != 1:
        raise Skip("a batch above 1 (the IR's global average pooling writes one batch)")
    case.add("AvgPooling2d", [("tensor", case.var(x)), ("tensor", case.output())])


def resize_source(mode, out_len, in_len, scale):
    """ONNX's source coordinate of every output index (float64, as its reference computes it,
    from the unrounded resized length in_len * scale)."""
    i = np.arange(out_len, dtype=np.float64)
    resized = in_len * scale
    if mode == "align_corners":
        return i * (in_len - 1) / (resized - 1) if resized > 1 else np.zeros(out_len)
    if mode == "asymmetric":
        return i / scale
    if mode == "pytorch_half_pixel":
        return (i + 0.5) / scale - 0.5 if resized > 1 else np.zeros(out_len)
    return (i + 0.5) / scale - 0.5  # half_pixel


def ir_source(mode, out_len, in_len):
    """The IR kernel's source coordinates, computed as it does in single precision."""
    scale = np.float32(in_len) / np.float32(out_len)
    i = np.arange(out_len)
    if mode == "align_corners":
        if out_len == 1:
            return np.zeros(1, dtype=np.float32)
        return i.astype(np.float32) * (np.float32(in_len - 1) / np.float32(out_len - 1))
    if mode == "asymmetric":
        return i.astype(np.float32) * scale
    return ((i + 0.5) * np.float64(scale) - 0.5).astype(np.float32)


def onnx_nearest(src, nearest_mode, in_len):
    if nearest_mode == "floor":
        index = np.floor(src)
    elif nearest_mode == "ceil":
        index = np.ceil(src)
    elif nearest_mode == "round_prefer_ceil":
        index = np.floor(src + 0.5)
    else:  # round_prefer_floor
        index = np.ceil(src - 0.5)
    return np.clip(index, 0, in_len - 1).astype(np.int64)


def ir_nearest(src, mode, in_len):
    index = np.where(src >= 0, np.floor(np.abs(src) + 0.5), -np.floor(np.abs(src) + 0.5)) \
        if mode == "align_corners" else np.floor(src)
    return np.clip(index, 0, in_len - 1).astype(np.int64)


def map_resize(case):
    x = case.float_input(0)
    if x.ndim != 4:
        raise Skip("a rank-%d resize" % x.ndim)
    op = case.node.op_type
    mode = case.attr("mode", "nearest")
    if mode not in ("nearest", "linear"):
        raise Skip("mode %s" % mode)
    out_shape = case.outputs[0].shape
    if out_shape[:2] != x.shape[:2]:
        raise Skip("a resize of batch or channels")
    if op == "Upsample":
        coord = "asymmetric"
        scales = case.attr("scales") if case.input(1) is None else case.float_input(1)
        nearest_mode = "floor"
    else:
        coord = case.attr("coordinate_transformation_mode", "half_pixel")
        nearest_mode = case.attr("nearest_mode", "round_prefer_floor")
        scales = case.input(2) if len(case.inputs) > 2 else case.input(1)
        if scales is None or scales.size == 0:
            scales = np.array(out_shape, dtype=np.float64) / np.array(x.shape, dtype=np.float64)
    if coord not in ("align_corners", "half_pixel", "asymmetric", "pytorch_half_pixel"):
        raise Skip("coordinate mode %s" % coord)

    # The IR's coordinate mode that reads what ONNX reads on both axes: the same neighbours for
    # nearest sampling, the same source coordinates for linear sampling.
    def reads_the_same(ir_coord):
        for axis in (2, 3):
            in_len, out_len = x.shape[axis], out_shape[axis]
            ours = ir_source(ir_coord, out_len, in_len)
            theirs = resize_source(coord, out_len, in_len, float(scales[axis]))
            if mode == "nearest":
                if not np.array_equal(ir_nearest(ours, ir_coord, in_len),
                                      onnx_nearest(theirs, nearest_mode, in_len)):
                    return False
            elif not np.allclose(ours, theirs, rtol=0, atol=1e-6):
                return False
        return True

    preferred = "half_pixel" if coord == "pytorch_half_pixel" else coord
    candidates = [preferred] + [m for m in ("asymmetric", "half_pixel", "align_corners")
                                if m != preferred]
    matching = [m for m in candidates if reads_the_same(m)]
    if not matching:
        raise Skip("%s sampling that no IR coordinate mode reproduces" %
                   ("nearest (%s)" % nearest_mode if mode == "nearest" else "linear"))
    ir_coord = matching[0]
    method = "nearest_neighbor" if mode == "nearest" else "bilinear"
    case.add("UpsamplingFp", [("tensor", case.var(x)), ("str", method), ("str", ir_coord),
                              ("tensor", case.output())])


def map_concat(case):
    arrays = [case.float_input(i) for i in range(len(case.inputs))]
    rank = arrays[0].ndim
    axis = case.attr("axis") % rank
    # Concatenation along one axis of row-major data is the channel concatenation of the views
    # (extents before the axis, the axis, 1, extents after it).
    def view(shape):
        return [int(np.prod(shape[:axis])), shape[axis], 1, int(np.prod(shape[axis + 1:]))]
    inputs = [case.var(a, shape=view(a.shape)) for a in arrays]
    case.add("Concatenate", [("tensors", inputs), ("i32", 1),
                             ("tensor", case.output(shape=view(case.outputs[0].shape)))])


def map_pad(case):
    if case.attr("mode", "constant") != "constant":
        raise Skip("mode %s" % case.attr("mode"))
    x = case.float_input(0)
    pads = list(case.attr("pads")) if case.input(1) is None else [int(p) for p in case.input(1)]
    value = case.attr("value", 0.0)
    if case.input(2) is not None:
        value = float(case.float_input(2))
    if x.ndim != 4 or len(pads) != 8:
        raise Skip("padding of a rank-%d tensor" % x.ndim)
    if any(pads[i] for i in (0, 1, 4, 5)) or min(pads) < 0:
        raise Skip("padding of batch or channels, or negative padding")
    case.add("Pad", [("tensor", case.var(x)), ("padding", (pads[2], pads[6], pads[3], pads[7])),
                     ("f64", value), ("tensor", case.output())])


def map_matmul(case):
    a, b = case.float_input(0), case.float_input(1)
    if a.ndim not in (2, 3) or b.ndim != 2:
        raise Skip("a rank-%d by rank-%d product (the IR's right-hand matrix is 2-D)"
                   % (a.ndim, b.ndim))
    case.add("MatMul", [("tensor", case.var(a)), ("tensor", case.constant(b.T)),
                        ("tensor", case.output())])


def map_gemm(case):
    if case.attr("transA", 0):
        raise Skip("a transposed left-hand matrix")
    a, b = case.float_input(0), case.float_input(1)
    # B and C are the test's constants: alpha and beta scale them (alpha * (A B) and A (alpha B)
    # differ only by rounding).
    data = (b if case.attr("transB", 0) else b.T) * np.float32(case.attr("alpha", 1.0))
    c = case.input(2)
    out_shape = list(case.outputs[0].shape)
    product = case.intermediate("product", out_shape) if c is not None else None
    case.add("MatMul", [("tensor", case.var(a)), ("tensor", case.constant(data)),
                        ("tensor", product or case.output())])
    if c is None:
        return
    c = c.astype(np.float32) * np.float32(case.attr("beta", 1.0))
    if c.ndim == 2 and list(c.shape) == out_shape:
        case.add("AddOp", [("tensor", product), ("tensor", case.constant(c)),
                           ("tensor", case.output())])
        return
    if c.size not in (1, out_shape[1]) or c.ndim > 2 or (c.ndim == 2 and c.shape[0] != 1):
        raise Skip("a bias of shape %s" % (c.shape,))
    bias = case.constant(np.broadcast_to(c.ravel(), (out_shape[1],)), layout="W")
    case.add("BiasAdd", [("tensor", product), ("tensor", bias), ("tensor", case.output())])


def map_layer_norm(case):
    x, scale = case.float_input(0), case.float_input(1)
    if np.float32(case.attr("epsilon", 1e-5)) != np.float32(1e-5):
        raise Skip("epsilon %g (the IR's is 1e-5)" % case.attr("epsilon"))
    axis = case.attr("axis", -1) % x.ndim
    rows, length = int(np.prod(x.shape[:axis])), int(np.prod(x.shape[axis:]))
    bias = case.input(2)
    weight = case.constant(scale.ravel(), layout="W")
    bias_t = case.constant(np.zeros(length, np.float32) if bias is None else bias.ravel(),
                           layout="W")
    # Only Y is an IR tensor; the Mean and InvStdDev outputs are not compared.
    case.add("LayerNorm", [("tensor", case.var(x, shape=[1, rows, length])), ("tensor", weight),
                           ("tensor", bias_t), ("bool", bias is not None),
                           ("tensor", case.output(shape=[1, rows, length]))])


MAPPERS = {
    "Relu": map_elementwise("ReLU"),
    "Sigmoid": map_elementwise("Sigmoid"),
    "HardSwish": map_elementwise("HSwishFp"),
    "LeakyRelu": map_elementwise("LeakyReLUFp", lambda c: [("f64", c.attr("alpha", 0.01))]),
    "Clip": map_clip,
    "Add": map_add,
    "Conv": map_conv,
    "ConvTranspose": map_conv_transpose,
    "MaxPool": map_max_pool,
    "GlobalAveragePool": map_global_average_pool,
    "Resize": map_resize,
    "Upsample": map_resize,
    "Concat": map_concat,
    "Pad": map_pad,
    "MatMul": map_matmul,
    "Gemm": map_gemm,
    "LayerNormalization": map_layer_norm,
}


def read_tensor(path):
    proto = onnx.TensorProto()
    with open(path, "rb") as f:
        proto.ParseFromString(f.read())
    return numpy_helper.to_array(proto)


def node_test_dirs():
    listing = subprocess.run(["dpkg", "-L", "libonnx-testdata"], capture_output=True, text=True,
                             check=True).stdout.split()
    roots = [p for p in listing if p.endswith("/data/node") and os.path.isdir(p)]
    if not roots:
        raise SystemExit("libonnx-testdata lists no data/node folder")
    return sorted(glob.glob(os.path.join(roots[0], "test_*")))


def convert(test_dir, out_dir, manifest):
    name = os.path.basename(test_dir)
    model = onnx.load(os.path.join(test_dir, "model.onnx"))
    nodes = model.graph.node
    op = nodes[0].op_type if len(nodes) == 1 else "-"
    if len(nodes) != 1:
        manifest.append("skip %s %s more than one node" % (op, name))
        return
    if op not in MAPPERS:
        manifest.append("skip %s %s no IR node for this operator" % (op, name))
        return
    node = nodes[0]
    graph_inputs = [i.name for i in model.graph.input]
    for set_dir in sorted(glob.glob(os.path.join(test_dir, "test_data_set_*"))):
        by_name = {graph_inputs[i]: read_tensor(p) for i, p in enumerate(
            sorted(glob.glob(os.path.join(set_dir, "input_*.pb"))))}
        outputs = [read_tensor(p) for p in sorted(glob.glob(os.path.join(set_dir, "output_*.pb")))]
        case = Case(node, [by_name.get(i) if i else None for i in node.input], outputs)
        try:
            MAPPERS[op](case)
        except Skip as reason:
            manifest.append("skip %s %s %s" % (op, name, reason))
            return
        case.add("OutputNode", [("tensors", case.output_tensors)])
        case_dir = os.path.join(out_dir, "%s.%s" % (name, os.path.basename(set_dir)[-1]))
        os.makedirs(case_dir)
        with open(os.path.join(case_dir, "graph.nyir"), "wb") as f:
            f.write(graph_bytes(case.nodes))
        for i, data in enumerate(case.var_data):
            data.astype("<f4").tofile(os.path.join(case_dir, "input_%d.bin" % i))
        for i, data in enumerate(case.output_data):
            data.astype("<f4").tofile(os.path.join(case_dir, "output_%d.bin" % i))
        manifest.append("case %s %s %s" % (os.path.basename(case_dir), op, name))


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out_dir = sys.argv[1]
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    manifest = []
    for test_dir in node_test_dirs():
        convert(test_dir, out_dir, manifest)
    with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")
    cases = sum(1 for line in manifest if line.startswith("case "))
    print("%d cases, %d node tests skipped" % (cases, len(manifest) - cases))


if __name__ == "__main__":
    main()
