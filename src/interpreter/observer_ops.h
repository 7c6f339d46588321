// The float32 operators of the calibration observer nodes. Their statistics are the quantizer's,
// which defines these makers next to its observer classes; the binding table names only the
// makers, so the interpreter includes nothing of the quantizer.
#pragma once

#include <memory>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// A quantizer::MinMaxObserverImpl over `node`.
std::unique_ptr<InterpreterOpImpl> MakeMinMaxObserverOp(const ir::MinMaxObserver& node,
                                                        const compile::Relations& rel,
                                                        BufferMap& buffers, const Arch& arch,
                                                        const compile::CCfg& ccfg);
// A quantizer::HistogramObserverImpl over `node`.
std::unique_ptr<InterpreterOpImpl> MakeHistogramObserverOp(const ir::HistogramObserver& node,
                                                           const compile::Relations& rel,
                                                           BufferMap& buffers, const Arch& arch,
                                                           const compile::CCfg& ccfg);

}  // namespace nyra::execute::interpreter
