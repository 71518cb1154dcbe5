// Placeholder: replaced by the module's implementation.
#include "frame.hpp"

namespace {
bool exec(qen::ModuleBuilder&) noexcept { return true; }
}  // namespace

QEN_MODULE(anchor_reader, nullptr, exec)
