// Preloaded ahead of the sanitizer runtimes when fuzzing: hands the coverage and comparison
// callbacks that atheris reports on to the libFuzzer inside atheris, instead of to the no-op
// defaults that GCC's sanitizer runtimes define under the same names (the first definition in
// the process wins, and the sanitizer runtimes must be preloaded).
//
// The target is looked up when atheris registers its counters, i.e. once its core library is
// loaded; until then every callback does nothing.
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {

std::atomic<void*> g_core{nullptr};

int find_core(dl_phdr_info* info, std::size_t, void* out) {
    const char* name = info->dlpi_name;
    static constexpr char wanted[] = "core_with_libfuzzer";
    for (const char* p = name; p && *p; ++p) {
        std::size_t i = 0;
        while (wanted[i] && p[i] == wanted[i]) ++i;
        if (!wanted[i]) {
            *static_cast<const char**>(out) = name;
            return 1;
        }
    }
    return 0;
}

void resolve() {
    if (g_core.load()) return;
    const char* path = nullptr;
    dl_iterate_phdr(find_core, &path);
    if (path) g_core.store(dlopen(path, RTLD_LAZY | RTLD_NOLOAD));
}

template <class Fn>
Fn target(const char* name) {
    void* core = g_core.load(std::memory_order_relaxed);
    return core ? reinterpret_cast<Fn>(dlsym(core, name)) : nullptr;
}

}  // namespace

#define QEN_FORWARD(NAME, PARAMS, ARGS)                                 \
    extern "C" __attribute__((visibility("default"))) void NAME PARAMS { \
        using Fn = void(*) PARAMS;                                      \
        static Fn fn = nullptr;                                         \
        if (!fn) fn = target<Fn>(#NAME);                                \
        if (fn) fn ARGS;                                                \
    }

extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_8bit_counters_init(
    std::uint8_t* start, std::uint8_t* stop) {
    resolve();
    using Fn = void (*)(std::uint8_t*, std::uint8_t*);
    if (Fn fn = target<Fn>("__sanitizer_cov_8bit_counters_init")) fn(start, stop);
}

extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_pcs_init(
    const std::uintptr_t* begin, const std::uintptr_t* end) {
    resolve();
    using Fn = void (*)(const std::uintptr_t*, const std::uintptr_t*);
    if (Fn fn = target<Fn>("__sanitizer_cov_pcs_init")) fn(begin, end);
}

QEN_FORWARD(__sanitizer_cov_trace_cmp1, (std::uint8_t a, std::uint8_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_cmp2, (std::uint16_t a, std::uint16_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_cmp4, (std::uint32_t a, std::uint32_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_cmp8, (std::uint64_t a, std::uint64_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_const_cmp1, (std::uint8_t a, std::uint8_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_const_cmp2, (std::uint16_t a, std::uint16_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_const_cmp4, (std::uint32_t a, std::uint32_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_const_cmp8, (std::uint64_t a, std::uint64_t b), (a, b))
QEN_FORWARD(__sanitizer_cov_trace_div4, (std::uint32_t v), (v))
QEN_FORWARD(__sanitizer_cov_trace_div8, (std::uint64_t v), (v))
QEN_FORWARD(__sanitizer_cov_trace_gep, (std::uintptr_t v), (v))
QEN_FORWARD(__sanitizer_cov_trace_pc_indir, (std::uintptr_t v), (v))
QEN_FORWARD(__sanitizer_cov_trace_switch, (std::uint64_t v, std::uint64_t* cases), (v, cases))
QEN_FORWARD(__sanitizer_weak_hook_memcmp,
            (void* pc, const void* a, const void* b, std::size_t n, int result), (pc, a, b, n, result))
QEN_FORWARD(__sanitizer_weak_hook_strncmp,
            (void* pc, const char* a, const char* b, std::size_t n, int result), (pc, a, b, n, result))
QEN_FORWARD(__sanitizer_weak_hook_strcmp, (void* pc, const char* a, const char* b, int result),
            (pc, a, b, result))
