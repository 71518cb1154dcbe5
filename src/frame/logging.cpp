// `logger.<level>(message)` through the module's current logger, skipped when it would do nothing.
#include <utility>

#include "internal.hpp"

namespace qen {
namespace {

Name n_logger{"logger"};

}  // namespace

// ----- logging --------------------------------------------------------------------------------

namespace {

struct LevelInfo {
    Name method;      // "debug"
    Name constant;    // "DEBUG", the module global Logger.debug passes on
    long value;       // 10
};

LevelInfo levels[] = {
    {Name{"debug"}, Name{"DEBUG"}, 10},
    {Name{"info"}, Name{"INFO"}, 20},
    {Name{"warning"}, Name{"WARNING"}, 30},
    {Name{"error"}, Name{"ERROR"}, 40},
};
Name n_isEnabledFor{"isEnabledFor"};
Name n_disabled{"disabled"};
Name n_cache{"_cache"};

// What a plain logging.Logger looked like when first needed.
struct LoggingOriginals {
    bool ready = false;
    PinnedModule module;         // logging
    PinnedClass logger_type;     // logging.Logger
    Pinned level_values[4];      // 10, 20, 30, 40
};
LoggingOriginals g_logging;

// Logger is watched as a whole class: the skip below stands for its methods and for how its
// instances' `_cache` and `disabled` are found (a class attribute such as a property would
// change that).  The level constants its methods pass on are the originals too.
Watch logger_methods{
    watch::attr(g_logging.module, levels[0].constant, g_logging.level_values[0]),
    watch::attr(g_logging.module, levels[1].constant, g_logging.level_values[1]),
    watch::attr(g_logging.module, levels[2].constant, g_logging.level_values[2]),
    watch::attr(g_logging.module, levels[3].constant, g_logging.level_values[3]),
    watch::klass(g_logging.logger_type),
};

bool prepare_logging() noexcept {
    if (g_logging.ready) return true;
    Ref module(PyImport_ImportModule("logging"));
    Ref type(module ? PyObject_GetAttrString(module.get(), "Logger") : nullptr);
    if (!type || !PyType_Check(type.get())) return false;
    for (int i = 0; i < 4; ++i) {
        Ref value(PyLong_FromLong(levels[i].value));
        if (!value) return false;
        g_logging.level_values[i].set(std::move(value));
    }
    if (!g_logging.logger_type.take(std::move(type)) || !g_logging.module.take(module.get())) {
        return false;
    }
    g_logging.ready = true;
    return true;
}

// Whether logger.<level>(message) would return without doing anything: the logger is a plain
// logging.Logger whose class, level constant and instance attributes are untouched, it is not
// disabled, and its level cache already holds False for the level (logging clears that cache
// whenever levels or logging.disable() change).
bool certainly_dropped(PyObject* logger, int level) noexcept {
    if (!g_logging.ready) {
        if (!prepare_logging()) {
            PyErr_Clear();
            return false;
        }
    }
    PyTypeObject* type = Py_TYPE(logger);
    if (reinterpret_cast<PyObject*>(type) != g_logging.logger_type.get() ||
        type->tp_getattro != PyObject_GenericGetAttr || !logger_methods.holds()) {
        return false;
    }
    Ref own(PyObject_GenericGetDict(logger, nullptr));
    if (!own) {
        PyErr_Clear();
        return false;
    }
    // With only exact str keys in the instance dict, none of the lookups below can fail or run
    // a key's __eq__.
    PyObject* attributes = own.get();
    if (!str_keys_only(attributes) || PyDict_GetItemWithError(attributes, levels[level].method) ||
        PyDict_GetItemWithError(attributes, n_isEnabledFor) ||
        PyDict_GetItemWithError(attributes, n_disabled) != Py_False) {
        return false;
    }
    PyObject* cache = PyDict_GetItemWithError(attributes, n_cache);
    if (!cache || !PyDict_CheckExact(cache)) return false;
    // The cache maps level numbers to bools: while every key is an exact int, looking the exact
    // int level up runs no Python code.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(cache, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key)) return false;
    }
    PyObject* cached = PyDict_GetItemWithError(cache, g_logging.level_values[level].get());
    if (!cached) PyErr_Clear();
    return cached == Py_False;
}

}  // namespace

bool log(Level level, PyObject* message) noexcept {
    Ref logger = global(n_logger);
    if (!logger) return false;
    const int i = static_cast<int>(level);
    if (certainly_dropped(logger.get(), i)) return true;
    Ref done(PyObject_CallMethodOneArg(logger.get(), levels[i].method, message));
    return static_cast<bool>(done);
}

}  // namespace qen
