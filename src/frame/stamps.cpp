// Dict stamps from one dict watcher shared by every module of the package.
//
// A stamp is a number kept for a tracked dict that changes whenever the dict does: the watcher's
// callback gives the dict a new stamp on every event (a key added, replaced or removed, the dict
// cleared, cloned or deallocated).  Stamps come from one counter, so none is handed out twice.
//
// CPython allows only a few dict watchers per interpreter (8), so the package registers one: the
// first of its modules to load makes the shared table below, registers the watcher and leaves a
// capsule in the interpreter's state dict; every later module finds the table there.  Each
// module is its own shared library with its own copy of this file, which is why the table is
// found at run time instead of being a global.  The library that made the table stays loaded
// for the life of the process (extension modules are never unloaded), and so does the table;
// it is never freed, since the watcher may still be called while the interpreter shuts down.
#include <cstdint>

#include "internal.hpp"

namespace qen {
namespace {

// The capsule's name carries the table's layout version: a module built with another layout
// would not find it (and would make a table of its own).
constexpr const char* capsule_name = "qen.domain.crypto_layer.stamps.v1";
constexpr int capacity = 512;

using Slot = stamps::Tracked;

struct Table {
    int watcher = -1;  // -1: none could be registered; nothing is stamped
    int used = 0;      // slots [0, used) have been handed out at some time
    std::uint64_t last_stamp = 0;
    std::uint64_t declined = 0;
    Slot slots[capacity] = {};
};

Table* g_table = nullptr;  // the package's table, once found or made
Table g_own;               // the table, when this library is the one that makes it

Slot* slot_of(Table& t, PyObject* d) noexcept {
    for (int i = 0; i < t.used; ++i) {
        if (t.slots[i].dict == d) return &t.slots[i];
    }
    return nullptr;
}

// The watcher, called before the event takes effect.  It only gives the dict a new stamp (and
// forgets it when it goes away): no Python code runs, and the dict is not touched.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    Slot* s = slot_of(g_own, dict);
    if (s) {
        s->stamp = ++g_own.last_stamp;
        if (event == PyDict_EVENT_DEALLOCATED) {
            s->dict = nullptr;
            s->users = 0;
        }
    }
    return 0;
}

Table* make_table() noexcept {
    g_own.watcher = PyDict_AddWatcher(on_dict_event);
    // No watcher left in this interpreter: the table stays, and nothing is stamped.
    if (g_own.watcher < 0) PyErr_Clear();
    return &g_own;
}

Table* table() noexcept {
    if (g_table) return g_table;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return g_table = make_table();  // nowhere to share it: this library's own
    PyObject* capsule = PyDict_GetItemString(state, capsule_name);
    if (capsule && PyCapsule_IsValid(capsule, capsule_name)) {
        g_table = static_cast<Table*>(PyCapsule_GetPointer(capsule, capsule_name));
        if (g_table) return g_table;
    }
    PyErr_Clear();
    g_table = make_table();
    Ref made(PyCapsule_New(g_table, capsule_name, nullptr));
    if (!made || PyDict_SetItemString(state, capsule_name, made.get()) < 0) PyErr_Clear();
    return g_table;
}

}  // namespace

namespace stamps {

const Tracked* track(PyObject* d) noexcept {
    Table& t = *table();
    if (t.watcher < 0 || !PyDict_Check(d)) return nullptr;
    if (Slot* s = slot_of(t, d)) {
        ++s->users;
        return s;
    }
    Slot* s = nullptr;
    for (int i = 0; i < t.used && !s; ++i) {
        if (!t.slots[i].dict) s = &t.slots[i];
    }
    if (!s && t.used < capacity) s = &t.slots[t.used++];
    if (!s) return nullptr;  // full: conclusions about this dict are drawn afresh
    if (PyDict_Watch(t.watcher, d) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    s->dict = d;
    s->stamp = s->since = ++t.last_stamp;
    s->users = 1;
    return s;
}

void untrack(const Tracked* tracked, std::uint64_t since) noexcept {
    Table& t = *table();
    // The table's own slot; a registration that ended (the dict went away) is left alone.
    Slot* s = const_cast<Slot*>(tracked);
    if (!s->dict || s->since != since || --s->users > 0) return;
    if (PyDict_Unwatch(t.watcher, s->dict) < 0) PyErr_Clear();
    s->dict = nullptr;
    s->stamp = ++t.last_stamp;
}

std::uint64_t of(PyObject* d) noexcept {
    Table& t = *table();
    const Slot* s = slot_of(t, d);
    return s ? s->stamp : 0;
}

int tracked() noexcept {
    const Table& t = *table();
    int n = 0;
    for (int i = 0; i < t.used; ++i) n += t.slots[i].dict != nullptr;
    return n;
}

bool watching() noexcept { return table()->watcher >= 0; }

void declined() noexcept { ++table()->declined; }

std::uint64_t declined_count() noexcept { return table()->declined; }

}  // namespace stamps
}  // namespace qen
