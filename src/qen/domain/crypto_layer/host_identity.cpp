// host_identity: collects the host's CPU serial, system disk ID and motherboard serial on
// Windows, macOS and Linux, hashes them into the host identity and compares it with a stored one.
//
// Each collector is a chain of methods.  A method is a guarded block: the first one that yields a
// usable value returns it, a failing one logs at DEBUG level and hands over to the next, and the
// chain ends in a degraded value or a failure marker.  Everything the collectors touch is reached
// through the module at call time, as Python code would: `platform.system()`,
// `subprocess.check_output`, `subprocess.STDOUT`, `os.path.exists`, `open` (the module's own
// attribute first, then builtins), `re.search`, `plistlib.loads`, the except clauses'
// `FileNotFoundError`, `subprocess.TimeoutExpired` and `Exception`, and COMMAND_TIMEOUT.  So the
// errors are Python's own, and a test can put fakes in their place.  Text operations on exact
// str objects run natively; any other object gets the Python-level method call.
//
// Method bodies below return 1 with the value in `out` (the collector returns it), 0 when the
// chain goes on, and -1 with the method's exception pending, which its except clauses then test.
#include <cstring>
#include <initializer_list>

#include "frame.hpp"

namespace {

using qen::Ref;
using qen::Result;

// Module docstring handed to QEN_MODULE at the end of the file; its limits (no caching, the
// "_GET_FAILED" refusal, the COMMAND_TIMEOUT wait on Linux and macOS) are kept by
// get_hardware_info, get_host_identity and run below.
constexpr const char* module_doc =
    "硬件指纹采集模块\n"
    "\n"
    "用途：\n"
    "- 采集本机的CPU序列号、系统盘ID和主板序列号，支持Windows、macOS和Linux\n"
    "- 每项信息按顺序尝试多种方法，全部失败时返回降级值或失败标记，不抛出异常\n"
    "- 计算主机身份哈希，并与已存储的哈希比较以检测硬件变更\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》硬件指纹章节\n"
    "\n"
    "限制条件：\n"
    "- 每次调用都重新采集，不缓存结果\n"
    "- Windows下任一项以\"_GET_FAILED\"结尾时拒绝计算主机身份哈希\n"
    "- Linux和macOS的外部命令最长等待COMMAND_TIMEOUT秒\n";

// ----- names and texts --------------------------------------------------------------------------

qen::Name n_platform{"platform"};
// The names below are used for lookups done at every call, on the module's globals or on the
// objects they return, so replacing a global or an attribute takes effect on the next collection.
qen::Name n_system{"system"};
qen::Name n_subprocess{"subprocess"};
qen::Name n_check_output{"check_output"};
qen::Name n_STDOUT{"STDOUT"};
// TimeoutExpired is read as an attribute of the subprocess global only when its except clause is
// reached; see handle.
qen::Name n_TimeoutExpired{"TimeoutExpired"};
qen::Name n_FileNotFoundError{"FileNotFoundError"};
qen::Name n_Exception{"Exception"};
// COMMAND_TIMEOUT is the module global that exec sets to 10. run reads it for every command whose
// own timeout is 0, so reassigning it changes the wait of every Linux and macOS command.
qen::Name n_COMMAND_TIMEOUT{"COMMAND_TIMEOUT"};
qen::Name n_os{"os"};
qen::Name n_path{"path"};
qen::Name n_exists{"exists"};
qen::Name n_open{"open"};
qen::Name n_re{"re"};
qen::Name n_search{"search"};
qen::Name n_group{"group"};
qen::Name n_plistlib{"plistlib"};
qen::Name n_loads{"loads"};
qen::Name n_get{"get"};
qen::Name n_encode{"encode"};
qen::Name n_read{"read"};
qen::Name n_strip{"strip"};
qen::Name n_split{"split"};
qen::Name n_startswith{"startswith"};
qen::Name n_endswith{"endswith"};
// sha256_hash is the global that exec binds from .digest_kernel. get_host_identity looks it up at
// call time, so whatever the global holds then does the hashing.
qen::Name n_sha256_hash{"sha256_hash"};
qen::Name n_HardwareCollectionError{"HardwareCollectionError"};
qen::Name n_universal_newlines{"universal_newlines"};
qen::Name n_stderr{"stderr"};
qen::Name n_timeout{"timeout"};
qen::Name n_cpu{"cpu"};
qen::Name n_disk{"disk"};
qen::Name n_motherboard{"motherboard"};
qen::Name n_value{"value"};
qen::Name n_failed{"failed"};
qen::Name n_unknown{"unknown"};

qen::Text t_empty{""};
qen::Text t_colon{":"};
qen::Text t_equals{"="};
qen::Text t_newline{"\n"};
qen::Text t_underscore{"_"};
qen::Text t_read_mode{"r"};
qen::Text t_utf8{"utf-8"};
// Compared with stripped PowerShell output: output equal to this text counts as unusable in
// powershell_output.
qen::Text t_None{"None"};
qen::Text t_Windows{"Windows"};
qen::Text t_Darwin{"Darwin"};
qen::Text t_Linux{"Linux"};
// Suffix of every degraded value. status_of reports a value ending with it as failed, and a value
// ending with t_UNKNOWN_FAIL as unknown as well.
qen::Text t_FAIL{"_FAIL"};
qen::Text t_UNKNOWN_FAIL{"_UNKNOWN_FAIL"};
// Only values ending with this suffix make get_host_identity refuse to hash. The Windows markers
// CPU_GET_FAILED, DISK_GET_FAILED and BOARD_GET_FAILED end with it; the Linux and macOS fallbacks
// ending in _FAIL do not.
qen::Text t_GET_FAILED{"_GET_FAILED"};
// Pieces of the f-strings built in dispatch and get_host_identity. For example, cpu "A", disk
// "B_GET_FAILED" and board "C" give "Failed to get hardware info: CPU=A, Disk=B_GET_FAILED,
// Board=C".
qen::Text t_unsupported{"Unsupported operating system: "};
qen::Text t_info_failed{"Failed to get hardware info: CPU="};
qen::Text t_info_disk{", Disk="};
qen::Text t_info_board{", Board="};

const qen::IntConstant& k_1 = qen::k_one;   // the index in `.split(...)[1]` and `.group(1)`
const qen::IntConstant& k_0 = qen::k_zero;  // `.split()[0]`
// Created in exec because, unlike k_0 and k_1, it has no shared constant; the import fails if it
// cannot be made.
qen::Pinned k_minus_1;  // `.split(":")[-1]`
// Both tuples are passed as kwnames to PyObject_Vectorcall in run. The keyword values follow the
// single positional argument in exactly this order.
qen::Pinned kw_merged;  // ("universal_newlines", "stderr", "timeout")
qen::Pinned kw_plain;   // ("universal_newlines", "timeout")

// ----- Python operations ------------------------------------------------------------------------

// `<global>.<attr>`
Ref global_attr(PyObject* global, PyObject* attr) noexcept {
    // Both lookups happen at call time. A missing global or attribute gives an empty Ref with the
    // Python error set, and every caller passes that on as a failure.
    Ref holder = qen::global(global);
    return holder ? Ref(PyObject_GetAttr(holder.get(), attr)) : Ref();
}

// The text of an f-string field: the object itself for an exact str, format(value) otherwise.
Ref field(PyObject* value) noexcept {
    // An exact str is used as it is. Anything else, including a str subclass, goes through
    // format(value) with an empty spec, as an f-string field without a spec does.
    return PyUnicode_CheckExact(value) ? Ref::borrow(value) : Ref(PyObject_Format(value, nullptr));
}

// An f-string: the pieces are texts or objects formatted as fields.  The count is part of the
// type (`fstring({a, b, c})` makes N 3), so the parts always fit.
template <std::size_t N>
Ref fstring(PyObject* const (&pieces)[N]) noexcept {
    static_assert(N > 0, "an f-string of no pieces");
    // Every piece is converted first, so the total length and the widest character are known
    // before the single allocation. For example "LINUX_", "Foo" and "_FAIL" give length 14 and,
    // being all ASCII, a one-byte string.
    Ref parts[N];
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (std::size_t i = 0; i < N; ++i) {
        parts[i] = field(pieces[i]);
        // A failed conversion returns at once with its error pending; the parts already made are
        // released by their Refs.
        if (!parts[i]) return Ref();
        length += PyUnicode_GET_LENGTH(parts[i].get());
        const Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(parts[i].get());
        if (max_char > widest) widest = max_char;
    }
    // PyUnicode_New picks the narrowest storage that holds `widest`, so no part copied in ever
    // needs the result widened. A result mixing ASCII and a CJK piece is stored at two bytes per
    // character.
    Ref text(PyUnicode_New(length, widest));
    if (!text) return Ref();
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(parts[i].get());
        // A failed copy drops the partly filled result and returns with the error set.
        if (PyUnicode_CopyCharacters(text.get(), at, parts[i].get(), 0, len) < 0) return Ref();
        at += len;
    }
    return text;
}

// text.strip()
Ref strip(PyObject* text) noexcept {
    // Non-str objects and str subclasses get their own strip method. An exact str is trimmed
    // natively by index.
    if (!PyUnicode_CheckExact(text)) return Ref(PyObject_CallMethodNoArgs(text, n_strip));
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    // Py_UNICODE_ISSPACE is the whitespace test of str.strip() without arguments. "  abc\n" gives
    // start 2, end 5 and "abc"; an empty or all-space text ends with start == end and yields an
    // empty str.
    Py_ssize_t start = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    return Ref(PyUnicode_Substring(text, start, end));
}

// text.startswith(affix) (direction -1) or text.endswith(affix) (direction 1), as an object.
Ref tail_match(PyObject* text, PyObject* affix, int direction) noexcept {
    if (PyUnicode_CheckExact(text)) {
        // PyUnicode_Tailmatch returns 1, 0, or -1 on error. The borrowed True or False stands in
        // for the method's result, so callers handle both paths alike through truth().
        const Py_ssize_t hit = PyUnicode_Tailmatch(text, affix, 0, PY_SSIZE_T_MAX, direction);
        return hit < 0 ? Ref() : Ref::borrow(hit ? Py_True : Py_False);
    }
    // A negative direction selects startswith, following PyUnicode_Tailmatch's convention of -1
    // for a prefix and 1 for a suffix.
    return Ref(PyObject_CallMethodOneArg(text, direction < 0 ? n_startswith : n_endswith, affix));
}

// bool(<result>): 1, 0, or -1 with an error (also for a failed result).
int truth(const Ref& value) noexcept {
    // A null Ref means the call that produced it failed and left its error set, so returning -1
    // keeps that error rather than raising a new one. bool(None) is 0, so a failed re.search reads
    // as "no match".
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// text.split(separator)[index], or text.split()[index] without a separator.
Ref split_item(PyObject* text, PyObject* separator, PyObject* index) noexcept {
    Ref parts;
    if (PyUnicode_CheckExact(text)) {
        // On an exact str, a null separator makes PyUnicode_Split split on runs of whitespace like
        // str.split(). "UUID=abcd / ext4" split at "=" gives ["UUID", "abcd / ext4"].
        parts = Ref(PyUnicode_Split(text, separator, -1));
    } else {
        parts = Ref(separator ? PyObject_CallMethodOneArg(text, n_split, separator)
                              : PyObject_CallMethodNoArgs(text, n_split));
    }
    // Indexing uses the object protocol, so a missing item raises IndexError as in Python, and
    // k_minus_1 counts from the end. That error becomes the method's exception.
    return parts ? Ref(PyObject_GetItem(parts.get(), index)) : Ref();
}

// text != "None", as a truth value.
int differs_from_none(PyObject* text) noexcept {
    // Both operands are exact str here, so any nonzero result, whether -1 or 1, means the texts
    // differ.
    if (PyUnicode_CheckExact(text)) return PyUnicode_Compare(text, t_None) != 0;
    return truth(Ref(PyObject_RichCompare(text, t_None, Py_NE)));
}

// system == name, as a truth value.
int is_system(PyObject* system, PyObject* name) noexcept {
    // An exact str is compared natively. Anything else goes through ==, whose result is then
    // tested for truth like an if statement would.
    if (PyUnicode_CheckExact(system)) return PyUnicode_Compare(system, name) == 0;
    return truth(Ref(PyObject_RichCompare(system, name, Py_EQ)));
}

// re.search(pattern, text)
Ref search(PyObject* pattern, PyObject* text) noexcept {
    // re.search is fetched from the re global at every call; a fake placed there receives the
    // pattern text and the output.
    Ref fn = global_attr(n_re, n_search);
    if (!fn) return Ref();
    PyObject* args[] = {pattern, text};
    // Returns None when nothing matches, which truth() reads as 0.
    return Ref(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
}

// match.group(1)
Ref group1(PyObject* match) noexcept {
    // Called only on a match that tested true. Group 1 of each pattern in this file is the
    // captured value.
    return Ref(PyObject_CallMethodOneArg(match, n_group, k_1));
}

// os.path.exists(path), as a truth value.
int exists(PyObject* path) noexcept {
    // os.path is resolved from the os global each time. A failure anywhere in the chain gives -1
    // with the error set, which callers treat as the method's exception.
    Ref os_path = global_attr(n_os, n_path);
    Ref fn(os_path ? PyObject_GetAttr(os_path.get(), n_exists) : nullptr);
    return truth(fn ? Ref(PyObject_CallOneArg(fn.get(), path)) : Ref());
}

// open(path, "r")
Ref open_text(PyObject* path) noexcept {
    // The file is opened in text mode; the callers then enter it as a context manager and close it
    // through qen::With.
    Ref fn = qen::global(n_open);
    if (!fn) return Ref();
    PyObject* args[] = {path, t_read_mode};
    return Ref(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
}

// `return value` inside a guarded block of a function annotated `-> str`: the result test runs
// there, so its TypeError is the block's exception.
int give(Ref value, Ref& out) noexcept {
    // A null value means its producer already failed, so the block ends with that error. Otherwise
    // the reference moves into check_result, and a non-str result becomes a TypeError that the
    // method's Exception clause handles.
    if (!value) return -1;
    out = Ref(qen::check_result(Result::Str, value.release()));
    return out ? 1 : -1;
}

// ----- external commands ------------------------------------------------------------------------

struct Command {
    // Holds up to five arguments, of which only the first argc are used: findmnt fills all five,
    // df three.
    const char* argv[5];
    Py_ssize_t argc;
    bool merge_stderr;  // stderr=subprocess.STDOUT
    // The Windows PowerShell management queries use 10 and the other Windows commands 5. Every
    // Linux and macOS command uses 0 and so follows COMMAND_TIMEOUT at call time.
    long timeout;       // seconds; 0 for the module's COMMAND_TIMEOUT
    qen::Pinned args;   // argv as a tuple of str
    // Holds the int for a nonzero timeout, made once in prepare; stays empty when timeout is 0.
    qen::Pinned timeout_value;

    // Called from exec for each command before any collector can run. run reads `args` with
    // PyTuple_GET_ITEM and `timeout_value` without checks, so it relies on both being set here.
    bool prepare() noexcept {
        Ref tuple(PyTuple_New(argc));
        if (!tuple) return false;
        for (Py_ssize_t i = 0; i < argc; ++i) {
            PyObject* arg = PyUnicode_FromString(argv[i]);
            if (!arg) return false;
            // PyTuple_SET_ITEM takes over the new reference. On a failure midway, the tuple is
            // dropped with its remaining slots still null, and the import fails.
            PyTuple_SET_ITEM(tuple.get(), i, arg);
        }
        args.set(std::move(tuple));
        if (timeout) {
            timeout_value.set(Ref(PyLong_FromLong(timeout)));
            if (!timeout_value) return false;
        }
        return true;
    }
};

// subprocess.check_output([...], universal_newlines=True[, stderr=subprocess.STDOUT],
//                         timeout=...)
Ref run(const Command& c) noexcept {
    // check_output is fetched from the subprocess global at each call, so a fake placed on the
    // module is what runs.
    Ref check_output = global_attr(n_subprocess, n_check_output);
    if (!check_output) return Ref();
    // A fresh list is built on every call from the prepared tuple, as the Python call passes a new
    // list literal each time. Each item gets its own reference because the list owns it.
    Ref argv(PyList_New(c.argc));
    if (!argv) return Ref();
    for (Py_ssize_t i = 0; i < c.argc; ++i) {
        PyList_SET_ITEM(argv.get(), i, Py_NewRef(PyTuple_GET_ITEM(c.args.get(), i)));
    }
    Ref merge;
    if (c.merge_stderr) {
        merge = global_attr(n_subprocess, n_STDOUT);
        if (!merge) return Ref();
    }
    // A nonzero per-command timeout uses its prepared int; 0 reads COMMAND_TIMEOUT from the module
    // and fails if that global is missing.
    Ref timeout = c.timeout ? Ref::borrow(c.timeout_value) : qen::global(n_COMMAND_TIMEOUT);
    if (!timeout) return Ref();
    // The layout is what vectorcall wants: the one positional argument, then the keyword values in
    // kwnames order. With merge it is [argv, True, STDOUT, timeout] against (universal_newlines,
    // stderr, timeout); without it, [argv, True, timeout].
    PyObject* args[4] = {argv.get(), Py_True};
    std::size_t n = 2;
    if (merge) args[n++] = merge.get();
    args[n++] = timeout.get();
    // nargsf is 1 because only the argv list is positional. universal_newlines=True makes
    // check_output return str, which the native text paths above handle.
    return Ref(PyObject_Vectorcall(check_output.get(), args, 1, merge ? kw_merged : kw_plain));
}

// ----- except clauses ---------------------------------------------------------------------------

// A method's except clauses, tested in this order: FileNotFoundError and
// subprocess.TimeoutExpired (where the method has them) log their fixed line; Exception logs
// the prefix followed by the text of the exception.
struct Except {
    // Starts the message logged by the Exception clause, like f"{prefix}{e}".
    const qen::Text& prefix;
    // Null when the method has no such clause. Only the Windows wmic and management-query methods
    // set both pointers.
    const qen::Text* not_found = nullptr;
    const qen::Text* timed_out = nullptr;
};

// Called with the method's exception pending.  True when a clause handled it and the chain goes
// on; false when it propagates (or the handler itself failed).
bool handle(const Except& clauses) noexcept {
    Ref caught;
    int matched = 0;
    const qen::Text* line = nullptr;
    if (clauses.not_found) {
        // FileNotFoundError is tested first, as the first except clause would be. A result of 1 is
        // a match, 0 is no match, and anything else is a failure of the test itself.
        matched = qen::catch_global(n_FileNotFoundError, caught);
        line = clauses.not_found;
    }
    if (matched == 0 && clauses.timed_out) {
        // The TimeoutExpired class is evaluated only when this clause is reached, as Python
        // evaluates except expressions lazily, so a missing subprocess global fails only then.
        matched = qen::catch_evaluated(
            []() noexcept { return global_attr(n_subprocess, n_TimeoutExpired); }, caught);
        line = clauses.timed_out;
    }
    if (matched == 0) {
        // The catch-all Exception clause comes last. A BaseException outside it, such as
        // KeyboardInterrupt, does not match and propagates out of the collector.
        matched = qen::catch_global(n_Exception, caught);
        line = nullptr;
    }
    // Either no clause matched or a test itself failed; in both cases the pending error
    // propagates.
    if (matched != 1) return false;
    qen::Handling handling(caught.get());
    if (line) return qen::log(qen::Level::Debug, *line);
    // For Exception the text is the prefix followed by format(e), which for an exception is its
    // str(). For example, an IndexError raised in the df method logs "Failed to get Linux disk
    // info: list index out of range".
    Ref message = fstring({clauses.prefix, caught.get()});
    // A log call that fails turns the handled exception into a propagating error.
    return message && qen::log(qen::Level::Debug, message.get());
}

// Runs one method: 1 with its value in `out`, 0 when the chain goes on (nothing usable, or an
// exception its clauses handled), -1 with an exception that propagates out of the collector.
template <class Body>
int attempt(Body&& body, const Except& clauses, Ref& out) noexcept {
    // Bodies return 1 only after give has filled `out`; 0 and 1 pass through unchanged.
    const int state = body(out);
    if (state >= 0) return state;
    // Anything stored before the failure is dropped, so the next method starts from an empty
    // `out`.
    out = Ref();
    return handle(clauses) ? 0 : -1;
}

// The collector's result for a finished method (1 or -1); 0 means go on.
PyObject* finished(int state, Ref& out) noexcept {
    // For -1 this returns null with the error still set. Callers only call it with a nonzero
    // state.
    return state > 0 ? out.release() : nullptr;
}

// `if os.path.exists(path): with open(path, "r") as f: for line in f: <visit>`.  visit(line, out)
// returns 1 to return `out` from inside the block, 0 for the next line, -1 on an error.
template <class Visit>
int scan_lines(PyObject* path, Visit&& visit, Ref& out) noexcept {
    // A missing file (0) skips the method without a log line; -1 passes an exists() failure on as
    // the method's exception.
    const int present = exists(path);
    if (present <= 0) return present;
    Ref file = open_text(path);
    if (!file) return -1;
    // qen::With stands for the with statement: enter yields the value of __enter__, and exit has
    // to run whatever happened inside the block.
    qen::With with;
    Ref f = with.enter(file.get());
    if (!f) return -1;
    int state = 0;
    {
        // The inner scope releases the iterator and the current line before __exit__ runs.
        Ref lines(PyObject_GetIter(f.get()));
        if (!lines) state = -1;
        while (state == 0) {
            Ref line(PyIter_Next(lines.get()));
            // PyIter_Next returns null both at the end and on an error; only PyErr_Occurred tells
            // the two apart.
            if (!line) {
                if (PyErr_Occurred()) state = -1;
                break;
            }
            // A visit result of 1 stops at the matching line and -1 stops at an error. For
            // /proc/cpuinfo the scan stops at the first line that yields a non-empty value.
            state = visit(line.get(), out);
        }
    }
    // exit returning false means the block's error, or one raised by __exit__, propagates. A 1
    // from inside the block is returned only after __exit__ succeeded.
    if (!with.exit()) return -1;
    if (state < 0) {  // __exit__ suppressed the error: execution goes on after the block
        out = Ref();
        return 0;
    }
    return state;
}

// ----- Linux ------------------------------------------------------------------------------------

qen::Text t_cpuinfo{"/proc/cpuinfo"};
qen::Text t_fstab{"/etc/fstab"};
qen::Text t_board_name_file{"/sys/class/dmi/id/board_name"};
qen::Text t_serial{"serial"};
qen::Text t_model_name{"model name"};
qen::Text t_uuid_prefix{"UUID="};
qen::Text t_root_field{" / "};
// Searched in dmidecode output. Group 1 is the text after the label and any spaces, up to the end
// of that line, since . stops at a newline.
qen::Text t_product_pattern{"Product Name:\\s*(.+)"};
qen::Text t_LINUX_{"LINUX_"};
qen::Text t_LINUX_DISK_{"LINUX_DISK_"};
qen::Text t_LINUX_BOARD_{"LINUX_BOARD_"};
qen::Text t_LINUX_UNKNOWN_FAIL{"LINUX_UNKNOWN_FAIL"};
qen::Text t_LINUX_DISK_UNKNOWN_FAIL{"LINUX_DISK_UNKNOWN_FAIL"};
qen::Text t_LINUX_BOARD_UNKNOWN_FAIL{"LINUX_BOARD_UNKNOWN_FAIL"};
qen::Text t_cpu_serial_empty{"Linux CPU serial is empty"};
qen::Text t_cpu_serial_failed{"Failed to read Linux CPU serial: "};
qen::Text t_cpu_model_empty{"Linux CPU model is empty"};
qen::Text t_cpu_model_failed{"Failed to read Linux CPU model: "};
qen::Text t_root_uuid_empty{"Linux root partition UUID is empty"};
qen::Text t_root_uuid_failed{"Failed to get Linux root partition UUID: "};
qen::Text t_fstab_uuid_empty{"Linux fstab UUID is empty"};
qen::Text t_fstab_failed{"Failed to read Linux fstab: "};
qen::Text t_disk_info_failed{"Failed to get Linux disk info: "};
qen::Text t_board_name_empty{"Linux motherboard name is empty"};
qen::Text t_board_name_failed{"Failed to read Linux motherboard name: "};
qen::Text t_product_empty{"Linux dmidecode product name is empty"};
qen::Text t_dmidecode_failed{"Failed to execute Linux dmidecode: "};

// findmnt and dmidecode merge stderr into the captured text; df keeps it apart. All three use
// timeout 0, i.e. COMMAND_TIMEOUT.
Command c_findmnt{{"findmnt", "-n", "-o", "UUID", "/"}, 5, true, 0, {}, {}};
Command c_df{{"df", "-h", "/"}, 3, false, 0, {}, {}};
Command c_dmidecode{{"dmidecode", "-t", "baseboard"}, 3, true, 0, {}, {}};

// for line in /proc/cpuinfo: if line.startswith(key): value = line.split(":")[1].strip() ...
// Gives `value` (as `wrap` makes it) for the first non-empty one, logging `empty` for empty ones.
int cpuinfo_value(PyObject* key, const qen::Text& empty, bool degraded, Ref& out) noexcept {
    // For the key "model name", the line "model name : Foo CPU" splits at ":" into two parts; part
    // 1, " Foo CPU", strips to "Foo CPU" and, degraded, becomes "LINUX_Foo CPU_FAIL". A matching
    // line without a colon raises IndexError, which the method's Exception clause logs.
    return scan_lines(
        t_cpuinfo,
        [&](PyObject* line, Ref& found) noexcept -> int {
            const int hit = truth(tail_match(line, key, -1));
            // A line without the key is skipped (0); a failed startswith ends the scan with -1.
            if (hit <= 0) return hit;
            Ref piece = split_item(line, t_colon, k_1);
            Ref value = piece ? strip(piece.get()) : Ref();
            const int usable = truth(value);
            if (usable < 0) return -1;
            if (usable) {
                return give(degraded ? fstring({t_LINUX_, value.get(), t_FAIL}) : std::move(value),
                            found);
            }
            // An empty value logs and moves on to the next line, so a later line with the same key
            // can still supply the value.
            return qen::log(qen::Level::Debug, empty) ? 0 : -1;
        },
        out);
}

// The serial line is tried first and returned as it is. The model name is the fallback, wrapped in
// LINUX_ and _FAIL. If neither yields a value, the fixed unknown marker is returned.
PyObject* get_cpu_serial_linux(PyObject* const*) noexcept {
    Ref out;
    int state = attempt(
        [](Ref& found) noexcept {
            return cpuinfo_value(t_serial, t_cpu_serial_empty, false, found);
        },
        Except{t_cpu_serial_failed}, out);
    // A nonzero state ends the chain: 1 returns the value found, -1 the propagating error.
    if (state) return finished(state, out);
    state = attempt(
        [](Ref& found) noexcept {
            return cpuinfo_value(t_model_name, t_cpu_model_empty, true, found);
        },
        Except{t_cpu_model_failed}, out);
    if (state) return finished(state, out);
    return Py_NewRef(t_LINUX_UNKNOWN_FAIL.get());
}

// The disk-usage line without the columns that change as the disk fills (used, available, use%):
// `fields = line.split()`, then `" ".join(fields[:2] + fields[5:])` (device, size and mount
// point) when there are six fields or more, else the line as it is.
qen::Text t_blank{" "};

// "/dev/sda1 50G 20G 28G 42% /" splits into six fields and becomes "/dev/sda1 50G /". A line of
// five fields or fewer is returned as the same object.
Ref stable_usage_line(PyObject* line) noexcept {
    Ref fields(PyUnicode_CheckExact(line) ? PyUnicode_Split(line, nullptr, -1)
                                          : PyObject_CallMethodNoArgs(line, n_split));
    const Py_ssize_t count = fields ? PyObject_Size(fields.get()) : -1;
    if (count < 0) return Ref();
    if (count < 6) return Ref::borrow(line);
    Ref head(PySequence_GetSlice(fields.get(), 0, 2));
    Ref tail(head ? PySequence_GetSlice(fields.get(), 5, PY_SSIZE_T_MAX) : nullptr);
    // Both slices are lists taken from the split, so + concatenates them before the join.
    Ref kept(tail ? PyNumber_Add(head.get(), tail.get()) : nullptr);
    return kept ? Ref(PyUnicode_Join(t_blank, kept.get())) : Ref();
}

// The chain is: the findmnt UUID of /, then the root UUID from /etc/fstab, then the df line as a
// degraded value, and finally the fixed unknown marker.
PyObject* get_disk_id_linux(PyObject* const*) noexcept {
    Ref out;
    int state = attempt(
        [](Ref& found) noexcept -> int {
            Ref output = run(c_findmnt);
            // The whole stripped output is the UUID; an empty one logs and moves on to fstab.
            Ref uuid = output ? strip(output.get()) : Ref();
            const int usable = truth(uuid);
            if (usable < 0) return -1;
            if (usable) return give(std::move(uuid), found);
            return qen::log(qen::Level::Debug, t_root_uuid_empty) ? 0 : -1;
        },
        Except{t_root_uuid_failed}, out);
    if (state) return finished(state, out);
    state = attempt(
        [](Ref& found) noexcept {
            return scan_lines(
                t_fstab,
                [](PyObject* line, Ref& value) noexcept -> int {
                    int hit = truth(tail_match(line, t_uuid_prefix, -1));
                    // Only a line that starts with "UUID=" and contains " / " is taken, such as
                    // "UUID=abcd / ext4 defaults 0 1". PySequence_Contains performs the `in` test
                    // and returns -1 on error.
                    if (hit > 0) hit = PySequence_Contains(line, t_root_field);
                    if (hit <= 0) return hit;
                    Ref rest = split_item(line, t_equals, k_1);
                    // split("=")[1].split()[0] keeps the text after the first "=" up to the first
                    // whitespace, giving "abcd" for the line above.
                    Ref uuid = rest ? split_item(rest.get(), nullptr, k_0) : Ref();
                    const int usable = truth(uuid);
                    if (usable < 0) return -1;
                    if (usable) return give(std::move(uuid), value);
                    return qen::log(qen::Level::Debug, t_fstab_uuid_empty) ? 0 : -1;
                },
                found);
        },
        Except{t_fstab_failed}, out);
    if (state) return finished(state, out);
    state = attempt(
        [](Ref& found) noexcept -> int {
            // df's stripped output is split into lines. With fewer than two, i.e. nothing after
            // the header, the method yields 0 and the chain ends with the unknown marker without a
            // log line.
            Ref output = run(c_df);
            Ref stripped = output ? strip(output.get()) : Ref();
            Ref lines;
            if (stripped) {
                lines = PyUnicode_CheckExact(stripped.get())
                            ? Ref(PyUnicode_Split(stripped.get(), t_newline, -1))
                            : Ref(PyObject_CallMethodOneArg(stripped.get(), n_split, t_newline));
            }
            const Py_ssize_t count = lines ? PyObject_Size(lines.get()) : -1;
            if (count < 0) return -1;
            if (count < 2) return 0;
            // Index 1 is the first data line after df's header.
            Ref second(PyObject_GetItem(lines.get(), k_1));
            Ref kept = second ? stable_usage_line(second.get()) : Ref();
            // give receives a null Ref if any step above failed, which makes that error the
            // method's exception. The example line becomes "LINUX_DISK_/dev/sda1 50G /_FAIL".
            return give(kept ? fstring({t_LINUX_DISK_, kept.get(), t_FAIL}) : Ref(), found);
        },
        Except{t_disk_info_failed}, out);
    if (state) return finished(state, out);
    return Py_NewRef(t_LINUX_DISK_UNKNOWN_FAIL.get());
}

PyObject* get_motherboard_serial_linux(PyObject* const*) noexcept {
    Ref out;
    int state = attempt(
        [](Ref& found) noexcept -> int {
            // A missing board_name file skips to dmidecode without a log line.
            const int present = exists(t_board_name_file);
            if (present <= 0) return present;
            Ref file = open_text(t_board_name_file);
            if (!file) return -1;
            qen::With with;
            Ref f = with.enter(file.get());
            if (!f) return -1;
            Ref board_name;
            {
                // The whole file is read and stripped inside the with block; only the stripped
                // text outlives __exit__.
                Ref content(PyObject_CallMethodNoArgs(f.get(), n_read));
                if (content) board_name = strip(content.get());
            }
            if (!with.exit()) return -1;
            if (!board_name) {  // __exit__ suppressed the error: the name was never bound
                PyErr_SetString(PyExc_UnboundLocalError,
                                "cannot access local variable 'board_name' where it is not "
                                "associated with a value");
                return -1;
            }
            const int usable = truth(board_name);
            if (usable < 0) return -1;
            // Both board methods produce only degraded values: a non-empty name is wrapped in
            // LINUX_BOARD_ and _FAIL.
            if (usable) return give(fstring({t_LINUX_BOARD_, board_name.get(), t_FAIL}), found);
            return qen::log(qen::Level::Debug, t_board_name_empty) ? 0 : -1;
        },
        Except{t_board_name_failed}, out);
    if (state) return finished(state, out);
    state = attempt(
        [](Ref& found) noexcept -> int {
            Ref output = run(c_dmidecode);
            // No match returns 0 without a log line; a failed run or search reaches truth() as a
            // null Ref and returns -1 with its error.
            Ref match = output ? search(t_product_pattern, output.get()) : Ref();
            const int hit = truth(match);
            if (hit <= 0) return hit;
            Ref group = group1(match.get());
            Ref product = group ? strip(group.get()) : Ref();
            const int usable = truth(product);
            if (usable < 0) return -1;
            if (usable) return give(fstring({t_LINUX_BOARD_, product.get(), t_FAIL}), found);
            return qen::log(qen::Level::Debug, t_product_empty) ? 0 : -1;
        },
        Except{t_dmidecode_failed}, out);
    if (state) return finished(state, out);
    return Py_NewRef(t_LINUX_BOARD_UNKNOWN_FAIL.get());
}

// ----- Windows ----------------------------------------------------------------------------------

qen::Text t_wmic_missing{"wmic command not found, skipping"};
qen::Text t_wmic_timeout{"wmic command timeout, skipping"};
qen::Text t_powershell_missing{"PowerShell not found, skipping"};
qen::Text t_powershell_timeout{"PowerShell command timeout, skipping"};
qen::Text t_REG_{"REG_"};

// Builds the PowerShell expression by string-literal concatenation, with NAME used twice: once as
// the -Name argument and once as the property read from the result.
#define QEN_BIOS_VALUE(NAME)                                                            \
    "(Get-ItemProperty -Path 'HKLM:\\HARDWARE\\DESCRIPTION\\System\\BIOS' -Name '" NAME \
    "' -ErrorAction SilentlyContinue)." NAME

// The three commands run in field order. The texts give the wmic pattern, the log lines of each
// method and of total failure, and the marker returned when all three fail.
struct WindowsCollector {
    Command wmic;
    Command management;  // PowerShell query of the management class
    Command registry;    // PowerShell read of the BIOS values in the registry
    // Applied only to wmic output; group 1 is the first run of non-space characters after the
    // column header.
    qen::Text pattern;
    qen::Text no_match;
    qen::Text wmic_prefix;
    qen::Text management_prefix;
    qen::Text registry_prefix;
    qen::Text final_message;
    // Ends with _GET_FAILED, which get_host_identity refuses to hash.
    qen::Text marker;
};

// Each Command lists argv, argc, merged stderr and a fixed timeout in seconds. Every Windows
// command merges stderr and none uses COMMAND_TIMEOUT.
WindowsCollector w_cpu{
    {{"wmic", "cpu", "get", "ProcessorId"}, 4, true, 5, {}, {}},
    {{"powershell", "-NoProfile", "-Command",
      "Get-CimInstance -ClassName Win32_Processor | Select-Object -ExpandProperty ProcessorId"},
     4,
     true,
     10,
     {},
     {}},
    {{"powershell", "-NoProfile", "-Command", QEN_BIOS_VALUE("SystemSerialNumber")},
     4,
     true,
     5,
     {},
     {}},
    qen::Text{"ProcessorId\\s+(\\S+)"},
    qen::Text{"Windows CPU serial regex match failed"},
    qen::Text{"Failed to get Windows CPU serial: "},
    qen::Text{"Failed to get CPU serial via PowerShell: "},
    qen::Text{"Failed to read CPU serial from registry: "},
    qen::Text{"Failed to get CPU serial number by all methods"},
    qen::Text{"CPU_GET_FAILED"},
};

// The management query takes only the first drive, through Select-Object -First 1.
WindowsCollector w_disk{
    {{"wmic", "diskdrive", "get", "SerialNumber"}, 4, true, 5, {}, {}},
    {{"powershell", "-NoProfile", "-Command",
      "Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -First 1 -ExpandProperty "
      "SerialNumber"},
     4,
     true,
     10,
     {},
     {}},
    {{"powershell", "-NoProfile", "-Command", QEN_BIOS_VALUE("SystemSerialNumber")},
     4,
     true,
     5,
     {},
     {}},
    qen::Text{"SerialNumber\\s+(\\S+)"},
    qen::Text{"Windows disk ID regex match failed"},
    qen::Text{"Failed to get Windows disk ID: "},
    qen::Text{"Failed to get disk ID via PowerShell: "},
    qen::Text{"Failed to read disk ID from registry: "},
    qen::Text{"Failed to get disk ID by all methods"},
    qen::Text{"DISK_GET_FAILED"},
};

// The registry fallback reads BaseboardSerialNumber rather than SystemSerialNumber.
WindowsCollector w_board{
    {{"wmic", "baseboard", "get", "SerialNumber"}, 4, true, 5, {}, {}},
    {{"powershell", "-NoProfile", "-Command",
      "Get-CimInstance -ClassName Win32_BaseBoard | Select-Object -ExpandProperty SerialNumber"},
     4,
     true,
     10,
     {},
     {}},
    {{"powershell", "-NoProfile", "-Command", QEN_BIOS_VALUE("BaseboardSerialNumber")},
     4,
     true,
     5,
     {},
     {}},
    qen::Text{"SerialNumber\\s+(\\S+)"},
    qen::Text{"Windows motherboard serial regex match failed"},
    qen::Text{"Failed to get Windows motherboard serial: "},
    qen::Text{"Failed to get motherboard serial via PowerShell: "},
    qen::Text{"Failed to read motherboard serial from registry: "},
    qen::Text{"Failed to get motherboard serial by all methods"},
    qen::Text{"BOARD_GET_FAILED"},
};

#undef QEN_BIOS_VALUE

// output = check_output(<PowerShell command>).strip(); usable when non-empty and not "None".
// 1 with the output in `value`, 0 when unusable, -1 on an error.
int powershell_output(const Command& c, Ref& value) noexcept {
    Ref output = run(c);
    // value becomes null when run or strip fails, so truth() returns -1 with that error.
    value = output ? strip(output.get()) : Ref();
    int usable = truth(value);
    // Only a non-empty text goes on to the "None" test. "None\r\n" strips to "None" and yields 0,
    // so the chain goes on without a log line.
    if (usable > 0) usable = differs_from_none(value.get());
    return usable;
}

PyObject* collect_windows(const WindowsCollector& w) noexcept {
    Ref out;
    int state = attempt(
        [&w](Ref& found) noexcept -> int {
            // A match's group 1 is stripped and returned without any prefix; a failed group or
            // strip makes give fail the method.
            Ref output = run(w.wmic);
            Ref match = output ? search(w.pattern, output.get()) : Ref();
            const int hit = truth(match);
            if (hit < 0) return -1;
            if (hit) {
                Ref group = group1(match.get());
                return give(group ? strip(group.get()) : Ref(), found);
            }
            // No match only logs, so the management query is tried next.
            return qen::log(qen::Level::Debug, w.no_match) ? 0 : -1;
        },
        Except{w.wmic_prefix, &t_wmic_missing, &t_wmic_timeout}, out);
    if (state) return finished(state, out);
    state = attempt(
        [&w](Ref& found) noexcept -> int {
            Ref value;
            const int usable = powershell_output(w.management, value);
            return usable > 0 ? give(std::move(value), found) : usable;
        },
        Except{w.management_prefix, &t_powershell_missing, &t_powershell_timeout}, out);
    if (state) return finished(state, out);
    state = attempt(
        [&w](Ref& found) noexcept -> int {
            Ref value;
            const int usable = powershell_output(w.registry, value);
            // The registry value is marked with REG_, so "X1" becomes "REG_X1". Unusable output
            // falls through to the final error log.
            return usable > 0 ? give(fstring({t_REG_, value.get()}), found) : usable;
        },
        Except{w.registry_prefix}, out);
    if (state) return finished(state, out);
    // Total failure is logged at ERROR, unlike the DEBUG lines of single methods. If logging
    // fails, the collector raises instead of returning the marker.
    if (!qen::log(qen::Level::Error, w.final_message)) return nullptr;
    return Py_NewRef(w.marker.get());
}

PyObject* get_cpu_serial_windows(PyObject* const*) noexcept {
    return collect_windows(w_cpu);
}
PyObject* get_disk_id_windows(PyObject* const*) noexcept {
    return collect_windows(w_disk);
}
PyObject* get_motherboard_serial_windows(PyObject* const*) noexcept {
    return collect_windows(w_board);
}

// ----- macOS ------------------------------------------------------------------------------------

qen::Text t_serial_key{"IOPlatformSerialNumber"};
qen::Text t_volume_pattern{"Volume UUID:\\s+(\\S+)"};
qen::Text t_MAC_{"MAC_"};
qen::Text t_MAC_DISK_{"MAC_DISK_"};
qen::Text t_MAC_BOARD_{"MAC_BOARD_"};
qen::Text t_MAC_UNKNOWN_FAIL{"MAC_UNKNOWN_FAIL"};
qen::Text t_MAC_DISK_UNKNOWN_FAIL{"MAC_DISK_UNKNOWN_FAIL"};
qen::Text t_MAC_BOARD_UNKNOWN_FAIL{"MAC_BOARD_UNKNOWN_FAIL"};
qen::Text t_ioreg_parse_failed{"Failed to parse ioreg output: "};
qen::Text t_cpu_plist_empty{"macOS CPU serial from plist is empty"};
qen::Text t_cpu_ioreg_failed{"Failed to get macOS CPU serial: "};
qen::Text t_board_plist_empty{"macOS motherboard serial from plist is empty"};
qen::Text t_board_ioreg_failed{"Failed to get macOS motherboard serial: "};
qen::Text t_version_failed{"Failed to get macOS system version: "};
qen::Text t_uuid_no_match{"macOS boot disk UUID regex match failed"};
qen::Text t_uuid_failed{"Failed to get macOS boot disk UUID: "};
qen::Text t_disk_list_failed{"Failed to get macOS disk list: "};
qen::Text t_model_empty{"macOS system model is empty"};
qen::Text t_model_failed{"Failed to get macOS system model: "};

// ioreg -a prints the device tree as an XML property list, which serial_from_plist parses. Of the
// macOS commands, only ioreg and diskutil info merge stderr.
Command c_ioreg{{"ioreg", "-a", "-c", "IOPlatformExpertDevice"}, 4, true, 0, {}, {}};
Command c_sw_vers{{"sw_vers", "-productVersion"}, 2, false, 0, {}, {}};
Command c_diskutil_info{{"diskutil", "info", "/"}, 3, true, 0, {}, {}};
Command c_diskutil_list{{"diskutil", "list"}, 2, false, 0, {}, {}};
Command c_sysctl{{"sysctl", "hw.model"}, 2, false, 0, {}, {}};

// The inner block of the platform serial: plistlib.loads(output.encode("utf-8"))
// .get("IOPlatformSerialNumber", "").
int serial_from_plist(PyObject* output, const qen::Text& empty, Ref& out) noexcept {
    // plistlib.loads is fetched at call time. The output is encoded back to UTF-8 bytes, natively
    // for an exact str.
    Ref loads = global_attr(n_plistlib, n_loads);
    if (!loads) return -1;
    Ref data(PyUnicode_CheckExact(output) ? PyUnicode_AsUTF8String(output)
                                          : PyObject_CallMethodOneArg(output, n_encode, t_utf8));
    Ref plist(data ? PyObject_CallOneArg(loads.get(), data.get()) : nullptr);
    if (!plist) return -1;
    Ref serial;
    // An exact dict is read directly. Any other top level gets its own .get; a list, for instance,
    // has none and raises AttributeError inside the inner block.
    if (PyDict_CheckExact(plist.get())) {
        PyObject* found = PyDict_GetItemWithError(plist.get(), t_serial_key);
        if (!found && PyErr_Occurred()) return -1;
        serial = Ref::borrow(found ? found : t_empty.get());
    } else {
        PyObject* args[] = {plist.get(), t_serial_key, t_empty};
        // A method vectorcall takes self as the first of the three arguments, so this is
        // plist.get(key, t_empty).
        serial = Ref(PyObject_VectorcallMethod(n_get, args, 3, nullptr));
    }
    const int usable = truth(serial);
    if (usable < 0) return -1;
    // The platform serial is returned without a prefix or suffix.
    if (usable) return give(std::move(serial), out);
    return qen::log(qen::Level::Debug, empty) ? 0 : -1;
}

// The first method of the CPU and the motherboard collector: the ioreg listing (outer block)
// parsed as a property list (inner block, whose failures have a line of their own).
int platform_serial(const qen::Text& empty, const qen::Text& failed, Ref& out) noexcept {
    // The outer block covers running ioreg and the inner block covers parsing. A parse failure
    // handled by the inner Exception clause makes the inner attempt return 0; the outer body
    // passes that 0 back, so the collector moves on after a single "Failed to parse ioreg output"
    // line.
    return attempt(
        [&empty](Ref& found) noexcept -> int {
            Ref output = run(c_ioreg);
            // A failed run leaves the outer block with -1, which is logged with `failed` as the
            // prefix.
            if (!output) return -1;
            return attempt(
                [&](Ref& value) noexcept { return serial_from_plist(output.get(), empty, value); },
                Except{t_ioreg_parse_failed}, found);
        },
        Except{failed}, out);
}

PyObject* get_cpu_serial_darwin(PyObject* const*) noexcept {
    Ref out;
    int state = platform_serial(t_cpu_plist_empty, t_cpu_ioreg_failed, out);
    if (state) return finished(state, out);
    state = attempt(
        [](Ref& found) noexcept -> int {
            Ref output = run(c_sw_vers);
            Ref version = output ? strip(output.get()) : Ref();
            // The stripped sw_vers output is used without an emptiness test; "14.2" gives
            // "MAC_14.2_FAIL".
            return give(version ? fstring({t_MAC_, version.get(), t_FAIL}) : Ref(), found);
        },
        Except{t_version_failed}, out);
    if (state) return finished(state, out);
    return Py_NewRef(t_MAC_UNKNOWN_FAIL.get());
}

PyObject* get_disk_id_darwin(PyObject* const*) noexcept {
    Ref out;
    int state = attempt(
        [](Ref& found) noexcept -> int {
            Ref output = run(c_diskutil_info);
            Ref match = output ? search(t_volume_pattern, output.get()) : Ref();
            const int hit = truth(match);
            if (hit < 0) return -1;
            // Group 1 is \S+, so it is returned without a strip.
            if (hit) return give(group1(match.get()), found);
            return qen::log(qen::Level::Debug, t_uuid_no_match) ? 0 : -1;
        },
        Except{t_uuid_failed}, out);
    if (state) return finished(state, out);
    state = attempt(
        [](Ref& found) noexcept -> int {
            Ref output = run(c_diskutil_list);
            if (!output) return -1;
            Ref head;
            if (PyUnicode_CheckExact(output.get())) {
                // PyUnicode_Substring clamps 100 to the text length, which gives the same result
                // as output[:100]. Other objects are sliced through their own __getitem__.
                head = Ref(PyUnicode_Substring(output.get(), 0, 100));
            } else {
                Ref end(PyLong_FromLong(100));
                Ref slice(end ? PySlice_New(nullptr, end.get(), nullptr) : nullptr);
                head = Ref(slice ? PyObject_GetItem(output.get(), slice.get()) : nullptr);
            }
            // The first 100 characters of the disk list are wrapped as "MAC_DISK_" + head +
            // "_FAIL", whatever they contain.
            return give(head ? fstring({t_MAC_DISK_, head.get(), t_FAIL}) : Ref(), found);
        },
        Except{t_disk_list_failed}, out);
    if (state) return finished(state, out);
    return Py_NewRef(t_MAC_DISK_UNKNOWN_FAIL.get());
}

PyObject* get_motherboard_serial_darwin(PyObject* const*) noexcept {
    Ref out;
    int state = platform_serial(t_board_plist_empty, t_board_ioreg_failed, out);
    if (state) return finished(state, out);
    state = attempt(
        [](Ref& found) noexcept -> int {
            Ref output = run(c_sysctl);
            if (!output) return -1;
            // Output such as "hw.model: X1" contains a colon, so its last colon-separated piece "
            // X1" strips to "X1" and becomes "MAC_BOARD_X1_FAIL". Output without a colon is
            // stripped whole.
            const int colon = PySequence_Contains(output.get(), t_colon);
            if (colon < 0) return -1;
            Ref model;
            if (colon) {
                Ref last = split_item(output.get(), t_colon, k_minus_1);
                model = last ? strip(last.get()) : Ref();
            } else {
                model = strip(output.get());
            }
            const int usable = truth(model);
            if (usable < 0) return -1;
            if (usable) return give(fstring({t_MAC_BOARD_, model.get(), t_FAIL}), found);
            return qen::log(qen::Level::Debug, t_model_empty) ? 0 : -1;
        },
        Except{t_model_failed}, out);
    if (state) return finished(state, out);
    return Py_NewRef(t_MAC_BOARD_UNKNOWN_FAIL.get());
}

// ----- calling the module's own functions -------------------------------------------------------

// A function of this module called by name through the module at call time, as `name()` in a
// Python body: the function made at import (through its full binding) while the name still
// holds it, otherwise whatever the name holds now.
struct Own {
    // The definition that exec registers through m.function.
    const qen::FunctionDef& def;
    qen::Name name;

    // No arguments are passed; which function gets called follows the rule described above.
    Ref operator()() const noexcept { return qen::call_own(name, nullptr, 0); }
};

// Declared ahead so that the Own bindings just below can refer to the definitions made near the
// end of the file.
extern const qen::FunctionDef fn_get_cpu_serial_windows, fn_get_cpu_serial_darwin,
    fn_get_cpu_serial_linux, fn_get_disk_id_windows, fn_get_disk_id_darwin, fn_get_disk_id_linux,
    fn_get_motherboard_serial_windows, fn_get_motherboard_serial_darwin,
    fn_get_motherboard_serial_linux, fn_get_cpu_serial, fn_get_disk_id, fn_get_motherboard_serial,
    fn_get_hardware_info, fn_get_host_identity;

Own own_cpu_windows{fn_get_cpu_serial_windows, qen::Name{"_get_cpu_serial_windows"}};
Own own_cpu_darwin{fn_get_cpu_serial_darwin, qen::Name{"_get_cpu_serial_darwin"}};
Own own_cpu_linux{fn_get_cpu_serial_linux, qen::Name{"_get_cpu_serial_linux"}};
Own own_disk_windows{fn_get_disk_id_windows, qen::Name{"_get_disk_id_windows"}};
Own own_disk_darwin{fn_get_disk_id_darwin, qen::Name{"_get_disk_id_darwin"}};
Own own_disk_linux{fn_get_disk_id_linux, qen::Name{"_get_disk_id_linux"}};
Own own_board_windows{
    fn_get_motherboard_serial_windows, qen::Name{"_get_motherboard_serial_windows"}};
Own own_board_darwin{
    fn_get_motherboard_serial_darwin, qen::Name{"_get_motherboard_serial_darwin"}};
Own own_board_linux{
    fn_get_motherboard_serial_linux, qen::Name{"_get_motherboard_serial_linux"}};
Own own_cpu{fn_get_cpu_serial, qen::Name{"get_cpu_serial"}};
Own own_disk{fn_get_disk_id, qen::Name{"get_disk_id"}};
Own own_board{fn_get_motherboard_serial, qen::Name{"get_motherboard_serial"}};
Own own_hardware_info{fn_get_hardware_info, qen::Name{"get_hardware_info"}};
Own own_host_identity{fn_get_host_identity, qen::Name{"get_host_identity"}};

// ----- public functions -------------------------------------------------------------------------

// platform.system() decides which collector runs; any other system gets its name followed by
// `suffix`, with a warning.
PyObject* dispatch(const Own& windows, const Own& darwin, const Own& linux_,
                   const qen::Text& suffix) noexcept {
    Ref system_fn = global_attr(n_platform, n_system);
    // platform.system() is called once per dispatch, and the same result is compared with each
    // name.
    Ref system(system_fn ? PyObject_CallNoArgs(system_fn.get()) : nullptr);
    if (!system) return nullptr;
    // Windows, Darwin and Linux are tested in this order. The first equal name runs its collector
    // through its Own binding, so a replacement _get_* function on the module is what runs.
    const std::pair<const qen::Text*, const Own*> branches[] = {
        {&t_Windows, &windows}, {&t_Darwin, &darwin}, {&t_Linux, &linux_}};
    for (const auto& [name, collector] : branches) {
        const int same = is_system(system.get(), *name);
        if (same < 0) return nullptr;
        // A null Ref from the collector releases to null, which passes its error on.
        if (same) return (*collector)().release();
    }
    // A system "FreeBSD" logs "Unsupported operating system: FreeBSD" at WARNING, and get_disk_id
    // then returns "FreeBSD_DISK_UNKNOWN_FAIL".
    Ref message = fstring({t_unsupported, system.get()});
    if (!message || !qen::log(qen::Level::Warning, message.get())) return nullptr;
    // Reached only when the warning was logged; a failed log propagates instead of returning the
    // fallback text.
    return fstring({system.get(), suffix}).release();
}

PyObject* get_cpu_serial(PyObject* const*) noexcept {
    return dispatch(own_cpu_windows, own_cpu_darwin, own_cpu_linux, t_UNKNOWN_FAIL);
}

qen::Text t_DISK_UNKNOWN_FAIL{"_DISK_UNKNOWN_FAIL"};
qen::Text t_BOARD_UNKNOWN_FAIL{"_BOARD_UNKNOWN_FAIL"};

PyObject* get_disk_id(PyObject* const*) noexcept {
    return dispatch(own_disk_windows, own_disk_darwin, own_disk_linux, t_DISK_UNKNOWN_FAIL);
}

PyObject* get_motherboard_serial(PyObject* const*) noexcept {
    return dispatch(own_board_windows, own_board_darwin, own_board_linux, t_BOARD_UNKNOWN_FAIL);
}

PyObject* get_hardware_info(PyObject* const*) noexcept {
    // Collection runs in CPU, disk, board order through the module's current public functions. The
    // first error stops it, so the later collectors do not run.
    Ref cpu = own_cpu();
    if (!cpu) return nullptr;
    Ref disk = own_disk();
    if (!disk) return nullptr;
    Ref board = own_board();
    if (!board) return nullptr;
    // PyTuple_Pack takes its own references; the Refs release theirs on return.
    return PyTuple_Pack(3, cpu.get(), disk.get(), board.get());
}

// cpu_serial, disk_id, motherboard_serial = get_hardware_info()
bool hardware_triple(Ref triple[3]) noexcept {
    // get_hardware_info is called through its name, so a replacement's result is unpacked; unpack
    // has to yield exactly three items to fill `triple`.
    Ref info = own_hardware_info();
    return info && qen::unpack(info.get(), 3, triple);
}

PyObject* get_host_identity(PyObject* const*) noexcept {
    Ref v[3];
    if (!hardware_triple(v)) return nullptr;
    for (const Ref& value : v) {
        // Values are checked in CPU, disk, board order, and the first one ending in _GET_FAILED
        // ends the loop.
        const int failed = truth(tail_match(value.get(), t_GET_FAILED, 1));
        if (failed < 0) return nullptr;
        if (failed) {
            // The message names all three values, not just the failing one. It is logged at ERROR
            // and then raised as HardwareCollectionError.
            Ref message = fstring(
                {t_info_failed, v[0].get(), t_info_disk, v[1].get(), t_info_board, v[2].get()});
            if (!message || !qen::log(qen::Level::Error, message.get())) return nullptr;
            return qen::raise_error(n_HardwareCollectionError, message.get());
        }
    }
    // "A", "B" and "C" combine to "A_B_C", whose SHA-256 hex digest is the identity. Degraded
    // _FAIL values are hashed like real ones.
    Ref combined = fstring({v[0].get(), t_underscore, v[1].get(), t_underscore, v[2].get()});
    // sha256_hash is read from the module globals only after the combined text has been built.
    Ref hash_fn = combined ? qen::global(n_sha256_hash) : Ref();
    return hash_fn ? PyObject_CallOneArg(hash_fn.get(), combined.get()) : nullptr;
}

PyObject* check_hardware_change(PyObject* const* a) noexcept {
    // An empty stored hash counts as changed without collecting any hardware. Otherwise a fresh
    // identity is computed, which can raise HardwareCollectionError.
    if (PyUnicode_GET_LENGTH(a[0]) == 0) Py_RETURN_TRUE;
    Ref current = own_host_identity();
    if (!current) return nullptr;
    // The stored hash is compared without stopping at the first differing character.
    if (PyUnicode_CheckExact(current.get()) && PyUnicode_CheckExact(a[0])) {
        return PyBool_FromLong(!qen::equal_ct(current.get(), a[0]));
    }
    // Anything other than two exact str goes through Python's !=, and its result is returned as it
    // is; hence Result::Any.
    return PyObject_RichCompare(current.get(), a[0], Py_NE);
}

// {"value": value, "failed": value.endswith("_FAIL"), "unknown": value.endswith("_UNKNOWN_FAIL")}
Ref status_of(PyObject* value) noexcept {
    // Any value ending in _UNKNOWN_FAIL also ends in _FAIL, so for exact str values "unknown"
    // implies "failed".
    Ref failed = tail_match(value, t_FAIL, 1);
    Ref unknown = failed ? tail_match(value, t_UNKNOWN_FAIL, 1) : Ref();
    // The dict is made only after both tests succeeded; PyDict_SetItem adds its own references.
    Ref entry(unknown ? PyDict_New() : nullptr);
    if (!entry || PyDict_SetItem(entry.get(), n_value, value) < 0 ||
        PyDict_SetItem(entry.get(), n_failed, failed.get()) < 0 ||
        PyDict_SetItem(entry.get(), n_unknown, unknown.get()) < 0) {
        return Ref();
    }
    return entry;
}

PyObject* get_hardware_collection_status(PyObject* const*) noexcept {
    Ref v[3];
    if (!hardware_triple(v)) return nullptr;
    Ref status(PyDict_New());
    if (!status) return nullptr;
    // The keys follow the order of get_hardware_info's tuple.
    PyObject* keys[] = {n_cpu, n_disk, n_motherboard};
    for (int i = 0; i < 3; ++i) {
        Ref entry = status_of(v[i].get());
        if (!entry || PyDict_SetItem(status.get(), keys[i], entry.get()) < 0) return nullptr;
    }
    return status.release();
}

// ----- declarations -----------------------------------------------------------------------------

using qen::Kind;
using qen::Param;

constexpr Param stored_hash_param[] = {{"stored_hash", Kind::Str, "str"}};

// A private collector: no arguments, `-> str`, its returns tested inside its guarded blocks.
constexpr qen::FunctionDef collector(const char* name, qen::Body body, const char* doc) {
    // result_in_body is true because give() already tests each returned value inside the guarded
    // block, where its TypeError can be handled.
    return {.name = name,
            .params = {},
            .body = body,
            .result = Result::Str,
            .return_annotation = "str",
            .doc = doc,
            .result_in_body = true};
}

const qen::FunctionDef fn_get_cpu_serial_windows =
    collector("_get_cpu_serial_windows", get_cpu_serial_windows,
              "获取Windows的CPU序列号\n"
              "\n"
              "功能：\n"
              "    依次尝试wmic、PowerShell查询Win32_Processor、注册表BIOS信息\n"
              "\n"
              "出参：\n"
              "    处理器ID、\"REG_\"加系统序列号，或全部失败时的\"CPU_GET_FAILED\"\n");
const qen::FunctionDef fn_get_disk_id_windows =
    collector("_get_disk_id_windows", get_disk_id_windows,
              "获取Windows的硬盘ID\n"
              "\n"
              "功能：\n"
              "    依次尝试wmic、PowerShell查询Win32_DiskDrive（仅第一块硬盘）、注册表BIOS信息\n"
              "\n"
              "出参：\n"
              "    硬盘序列号、\"REG_\"加系统序列号，或全部失败时的\"DISK_GET_FAILED\"\n");
const qen::FunctionDef fn_get_motherboard_serial_windows =
    collector("_get_motherboard_serial_windows", get_motherboard_serial_windows,
              "获取Windows的主板序列号\n"
              "\n"
              "功能：\n"
              "    依次尝试wmic、PowerShell查询Win32_BaseBoard、注册表BIOS信息\n"
              "\n"
              "出参：\n"
              "    主板序列号、\"REG_\"加主板序列号，或全部失败时的\"BOARD_GET_FAILED\"\n");
const qen::FunctionDef fn_get_cpu_serial_darwin =
    collector("_get_cpu_serial_darwin", get_cpu_serial_darwin,
              "获取macOS的CPU序列号\n"
              "\n"
              "功能：\n"
              "    读取ioreg中的平台序列号，失败时以系统版本降级\n"
              "\n"
              "出参：\n"
              "    平台序列号、\"MAC_\"加系统版本加\"_FAIL\"，或\"MAC_UNKNOWN_FAIL\"\n");
const qen::FunctionDef fn_get_disk_id_darwin =
    collector("_get_disk_id_darwin", get_disk_id_darwin,
              "获取macOS的硬盘ID\n"
              "\n"
              "功能：\n"
              "    读取根卷的卷UUID，失败时以磁盘列表的前100个字符降级\n"
              "\n"
              "出参：\n"
              "    卷UUID、\"MAC_DISK_\"加磁盘列表开头加\"_FAIL\"，或\"MAC_DISK_UNKNOWN_FAIL\"\n");
const qen::FunctionDef fn_get_motherboard_serial_darwin = collector(
    "_get_motherboard_serial_darwin", get_motherboard_serial_darwin,
    "获取macOS的主板序列号\n"
    "\n"
    "功能：\n"
    "    读取ioreg中的平台序列号，失败时以硬件型号降级\n"
    "\n"
    "出参：\n"
    "    平台序列号、\"MAC_BOARD_\"加硬件型号加\"_FAIL\"，或\"MAC_BOARD_UNKNOWN_FAIL\"\n");
const qen::FunctionDef fn_get_cpu_serial_linux =
    collector("_get_cpu_serial_linux", get_cpu_serial_linux,
              "获取Linux的CPU序列号\n"
              "\n"
              "功能：\n"
              "    读取/proc/cpuinfo的serial行，没有时以CPU型号降级\n"
              "\n"
              "出参：\n"
              "    CPU序列号、\"LINUX_\"加CPU型号加\"_FAIL\"，或\"LINUX_UNKNOWN_FAIL\"\n");
const qen::FunctionDef fn_get_disk_id_linux = collector(
    "_get_disk_id_linux", get_disk_id_linux,
    "获取Linux的硬盘ID\n"
    "\n"
    "功能：\n"
    "    依次尝试findmnt和/etc/fstab中根分区的UUID，失败时以df输出降级\n"
    "\n"
    "出参：\n"
    "    根分区UUID、\"LINUX_DISK_\"加磁盘使用行的设备、容量和挂载点加\"_FAIL\"，\n"
    "    或\"LINUX_DISK_UNKNOWN_FAIL\"\n");
const qen::FunctionDef fn_get_motherboard_serial_linux =
    collector("_get_motherboard_serial_linux", get_motherboard_serial_linux,
              "获取Linux的主板信息\n"
              "\n"
              "功能：\n"
              "    主板序列号在Linux下无法可靠读取，依次以主板名称文件和dmidecode的产品名降级\n"
              "\n"
              "出参：\n"
              "    \"LINUX_BOARD_\"加主板名称加\"_FAIL\"，或\"LINUX_BOARD_UNKNOWN_FAIL\"\n");

// The public dispatchers leave result_in_body unset, unlike the private collectors built by
// collector().
const qen::FunctionDef fn_get_cpu_serial{
    .name = "get_cpu_serial",
    .params = {},
    .body = get_cpu_serial,
    .result = Result::Str,
    .return_annotation = "str",
    .doc =
        "获取CPU序列号\n"
        "\n"
        "功能：\n"
        "    按操作系统调用对应的采集方法；不支持的系统返回系统名加\"_UNKNOWN_FAIL\"\n"
        "\n"
        "出参：\n"
        "    CPU序列号、降级值或失败标记\n",
};

const qen::FunctionDef fn_get_disk_id{
    .name = "get_disk_id",
    .params = {},
    .body = get_disk_id,
    .result = Result::Str,
    .return_annotation = "str",
    .doc =
        "获取系统盘ID\n"
        "\n"
        "功能：\n"
        "    按操作系统调用对应的采集方法；不支持的系统返回系统名加\"_DISK_UNKNOWN_FAIL\"\n"
        "\n"
        "出参：\n"
        "    硬盘ID、降级值或失败标记\n",
};

const qen::FunctionDef fn_get_motherboard_serial{
    .name = "get_motherboard_serial",
    .params = {},
    .body = get_motherboard_serial,
    .result = Result::Str,
    .return_annotation = "str",
    .doc =
        "获取主板序列号\n"
        "\n"
        "功能：\n"
        "    按操作系统调用对应的采集方法；不支持的系统返回系统名加\"_BOARD_UNKNOWN_FAIL\"\n"
        "\n"
        "出参：\n"
        "    主板序列号、降级值或失败标记\n",
};

// The three items come straight from the public collectors, in CPU, disk, board order.
const qen::FunctionDef fn_get_hardware_info{
    .name = "get_hardware_info",
    .params = {},
    .body = get_hardware_info,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str, str]",
    .doc =
        "获取硬件信息\n"
        "\n"
        "功能：\n"
        "    依次采集CPU序列号、硬盘ID和主板序列号，每次调用都重新采集\n"
        "\n"
        "出参：\n"
        "    (CPU序列号, 硬盘ID, 主板序列号)元组\n",
};

const qen::FunctionDef fn_get_host_identity{
    .name = "get_host_identity",
    .params = {},
    .body = get_host_identity,
    .result = Result::Str,
    .return_annotation = "str",
    .doc =
        "获取主机身份哈希\n"
        "\n"
        "功能：\n"
        "    将CPU序列号、硬盘ID和主板序列号以下划线连接后计算SHA-256哈希\n"
        "\n"
        "出参：\n"
        "    64位小写十六进制字符串\n"
        "\n"
        "异常：\n"
        "    HardwareCollectionError: 任一硬件信息以\"_GET_FAILED\"结尾时抛出\n",
};

// Result::Any because the fallback comparison in check_hardware_change can return a non-bool.
const qen::FunctionDef fn_check_hardware_change{
    .name = "check_hardware_change",
    .params = stored_hash_param,
    .body = check_hardware_change,
    .result = Result::Any,
    .return_annotation = "bool",
    .doc =
        "检测硬件是否变更\n"
        "\n"
        "功能：\n"
        "    将当前主机身份哈希与已存储的哈希逐字符比较；已存储的哈希为空时视为已变更\n"
        "\n"
        "入参：\n"
        "    stored_hash: 已存储的主机身份哈希\n"
        "\n"
        "出参：\n"
        "    True表示硬件已变更，False表示未变更\n"
        "\n"
        "异常：\n"
        "    HardwareCollectionError: 无法计算当前主机身份哈希时抛出\n",
};

const qen::FunctionDef fn_get_hardware_collection_status{
    .name = "get_hardware_collection_status",
    .params = {},
    .body = get_hardware_collection_status,
    .result = Result::Any,
    .return_annotation = "dict",
    .doc =
        "获取硬件信息采集状态\n"
        "\n"
        "功能：\n"
        "    "
        "采集三项硬件信息，并标明每项是否为降级值（\"_FAIL\"结尾）或未知（\"_UNKNOWN_FAIL\"结尾）\n"
        "\n"
        "出参：\n"
        "    字典：cpu、disk、motherboard，每项含value、failed、unknown\n",
};

bool exec(qen::ModuleBuilder& m) noexcept {
    // The shared -1 and both kwnames tuples are made before anything can reach run or split_item.
    k_minus_1.set(Ref(PyLong_FromLong(-1)));
    kw_merged.set(
        Ref(PyTuple_Pack(3, n_universal_newlines.get(), n_stderr.get(), n_timeout.get())));
    kw_plain.set(Ref(PyTuple_Pack(2, n_universal_newlines.get(), n_timeout.get())));
    if (!k_minus_1 || !kw_merged || !kw_plain) return false;
    // Every Command, including those of the Windows collectors, is prepared on every platform,
    // because which collector runs is decided only at call time.
    for (Command* c : {&c_findmnt, &c_df, &c_dmidecode, &c_ioreg, &c_sw_vers, &c_diskutil_info,
                       &c_diskutil_list, &c_sysctl, &w_cpu.wmic, &w_cpu.management, &w_cpu.registry,
                       &w_disk.wmic, &w_disk.management, &w_disk.registry, &w_board.wmic,
                       &w_board.management, &w_board.registry}) {
        if (!c->prepare()) return false;
    }
    // Binds the globals the collectors look up at call time. COMMAND_TIMEOUT starts at 10 seconds,
    // and sha256_hash comes from the sibling .digest_kernel module.
    bool ok = m.import("platform") && m.import("subprocess") && m.import("re") && m.import("os") &&
              m.import("plistlib") && m.import("logging") && m.from_import("typing", "Optional") &&
              m.from_import("typing", "Tuple") && m.from_import(".digest_kernel", "sha256_hash") &&
              m.logger() && m.constant_int("COMMAND_TIMEOUT", 10) &&
              m.exception("HardwareCollectionError", "硬件信息采集异常") &&
              m.exception("HardwareChangeDetected", "检测到硬件变更");
    // The public functions are registered before the private collectors. The chained `ok &&` stops
    // registering at the first failure, which fails the import.
    for (Own* f : {&own_cpu, &own_disk, &own_board, &own_hardware_info, &own_host_identity}) {
        ok = ok && m.function(f->def);
    }
    ok =
        ok && m.function(fn_check_hardware_change) && m.function(fn_get_hardware_collection_status);
    for (Own* f :
         {&own_cpu_windows, &own_cpu_darwin, &own_cpu_linux, &own_disk_windows, &own_disk_darwin,
          &own_disk_linux, &own_board_windows, &own_board_darwin, &own_board_linux}) {
        ok = ok && m.function(f->def);
    }
    return ok;
}

}  // namespace

// Registers the module as host_identity, with its docstring and exec.
QEN_MODULE(host_identity, module_doc, exec)
