// A hardware model library without a model, for tests: its instances report every call, its
// size and the bytes handed over through the host's NyraFakeRuntimeEvent hook, which may rewrite
// the data memory at "simulate" (index -1). Every instance takes 1000 cycles. Built with
// NYRA_FAKE_NO_INSTANCE, its factory creates no instance.
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "execute/verilator_model.h"

namespace {

using Hook = void (*)(const char*, int, std::uint8_t*, int);

void Report(const char* what, int idx = 0, std::uint8_t* data = nullptr, int size = 0) {
  auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "NyraFakeRuntimeEvent"));
  if (hook != nullptr) hook(what, idx, data, size);
}

class Instance : public nyra::sim::VerilatorInstance {
 public:
  void ResizeData(std::uint64_t bytes) override {
    Report("resize-data", static_cast<int>(bytes));
    data_.resize(bytes);
  }
  std::uint8_t* Data() override {
    Report("data");
    return data_.data();
  }
  void ResizeWeights(std::uint64_t bytes) override {
    Report("resize-weights", static_cast<int>(bytes));
    weights_.resize(bytes);
  }
  std::uint8_t* Weights() override {
    Report("weights");
    return weights_.data();
  }
  void ResizeInstructions(std::uint64_t bytes) override {
    Report("resize-instructions", static_cast<int>(bytes));
    code_.resize(bytes);
  }
  std::uint8_t* Instructions() override {
    Report("instructions");
    return code_.data();
  }
  std::uint64_t Cycles() override {
    Report("cycles");
    return 1000;
  }
  void Simulate() override {
    Report("weight-bytes", 0, weights_.data(), static_cast<int>(weights_.size()));
    Report("code-bytes", 0, code_.data(), static_cast<int>(code_.size()));
    Report("simulate", -1, data_.data(), static_cast<int>(data_.size()));
  }

 protected:
  ~Instance() = default;

 private:
  std::vector<std::uint8_t> data_, weights_, code_;
};

class OwnedInstance final : public Instance {};

}  // namespace

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::shared_ptr<nyra::sim::VerilatorInstance>
CreateInstance(const std::string& a, const std::string& b, const std::string& c) {
  for (const std::string* text : {&a, &b, &c}) {
    std::string copy = *text;
    Report("text", 0, reinterpret_cast<std::uint8_t*>(copy.data()), static_cast<int>(copy.size()));
  }
#ifdef NYRA_FAKE_NO_INSTANCE
  return nullptr;
#else
  return std::make_shared<OwnedInstance>();
#endif
}

static_assert(std::is_same_v<decltype(&CreateInstance), nyra::sim::CreateVerilatorInstanceFn>);
