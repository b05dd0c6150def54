/*
 * Keeps a small registry, a tree of keys with typed values, in one text file and serves the Reg*
 * calls from it. A call turns its handle and subkey into a full path, then works on a Hive parsed
 * afresh from the file. Readers get it through snapshot without a lock; writers pass a callback to
 * transaction, which locks, loads, changes and saves. Only the open handles and a serial for
 * temporary names stay in memory, under one mutex, so processes sharing the file see each other's
 * changes at their next call.
 */
#include "platform/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

// What an opened HKEY points to. It holds a path and not the key itself, so it outlives the
// deletion of its key: reading or setting a value then answers ERROR_KEY_DELETED until a key of
// that path exists again.
struct RegistryKey {
    std::string path;  // below HKEY_CLASSES_ROOT, components joined by '\'
    REGSAM access;
};

// A marker that is only compared. No RegistryKey lies behind it, so resolve and RegCloseKey test
// for it before they treat a handle as a pointer.
HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));

namespace {

constexpr char ROOT_NAME[] = "HKEY_CLASSES_ROOT";
constexpr char HEADER[] = "REGEDIT4";

// The open handles, so that a stale or foreign handle is refused instead of
// being followed.
struct RegistryState {
    // Guards the two fields below. It is not recursive, so resolve, new_handle, save and
    // RegCloseKey must not be called while it is held.
    std::mutex mutex;
    std::set<RegistryKey*> open_keys;
    unsigned temp_serial = 0;
} registry;

// Names are unique within a key without regard to case; set_value keeps it so.
struct Value {
    std::string name;  // empty = the default value
    DWORD type;
    std::string data;  // REG_SZ: the text without terminator; else the bytes
};

struct Key {
    std::string path;
    std::vector<Value> values;
};

// The whole registry in memory. The parents of each key are present too: add_key creates them, and
// RegDeleteKeyA refuses a key that has subkeys. Adding or erasing a key can invalidate pointers
// into keys.
struct Hive {
    std::vector<Key> keys;  // every key but the root, which always exists
    std::vector<Value> root_values;
};

bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so bytes above 0x7F have to go
        // through unsigned char.
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// Key order in the file: parents before children, names without case.
std::string sort_key(const std::string& path) {
    // The separator becomes \x01, below the printable characters, so that a key's subtree follows
    // it directly: "A\B" sorts before "A B", although '\' itself is greater than a space.
    std::string s = path;
    for (char& c : s)
        c = (c == '\\') ? '\x01' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The empty path is the root. Other paths need non-empty components, because add_key splits at
// each '\', and no line breaks, because render writes a path as a single header line.
bool valid_path(const std::string& path) {
    if (path.empty()) return true;
    if (path.front() == '\\' || path.back() == '\\') return false;
    if (path.find("\\\\") != std::string::npos) return false;
    for (char c : path)
        if (c == '\n' || c == '\r') return false;
    return true;
}

// A null or empty subkey names the parent itself. Below the root the subkey is the whole path,
// without a leading '\'.
std::string join(const std::string& parent, const char* subkey) {
    if (subkey == nullptr || subkey[0] == 0) return parent;
    if (parent.empty()) return subkey;
    return parent + "\\" + subkey;
}

Key* find_key(Hive* hive, const std::string& path) {
    for (Key& k : hive->keys)
        if (iequal(k.path, path)) return &k;
    return nullptr;
}

bool key_exists(Hive* hive, const std::string& path) {
    return path.empty() || find_key(hive, path) != nullptr;
}

// Null means that the key does not exist. For a key other than the root the result points into
// hive->keys, so use it before keys are added or erased.
std::vector<Value>* values_of(Hive* hive, const std::string& path) {
    if (path.empty()) return &hive->root_values;
    Key* k = find_key(hive, path);
    return k != nullptr ? &k->values : nullptr;
}

// Creates path and its missing parents; true when path itself was new.
bool add_key(Hive* hive, const std::string& path) {
    bool created = false;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // "A\B\C" gives the prefixes "A", "A\B" and "A\B\C". Only the last search yields npos, so
        // new parents alone leave created false. The path must not be empty, or an unnamed key
        // would be added beside the root.
        pos = path.find('\\', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (find_key(hive, prefix) == nullptr) {
            hive->keys.push_back(Key{prefix, {}});
            created = (pos == std::string::npos);
        }
    }
    return created;
}

// A value whose name matches without case is overwritten in place and keeps its old spelling;
// otherwise a new one is appended.
void set_value(std::vector<Value>* values, const std::string& name, DWORD type,
               const std::string& data) {
    for (Value& v : *values)
        if (iequal(v.name, name)) {
            v.type = type;
            v.data = data;
            return;
        }
    values->push_back(Value{name, type, data});
}

// Maps the errors that mean the same for every operation. The fallback lets the caller say what
// failed in the other cases, such as a read or a write.
LONG from_errno(int e, LONG fallback) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return fallback;
    }
}

// ---- the export format ----

void put_escaped(std::string* out, const std::string& text) {
    // Writes a"b\c as "a\"b\\c". A line break has no escape in this format, so RegSetValueExA
    // refuses it in names and strings.
    out->push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

void put_value(std::string* out, const Value& v) {
    if (v.name.empty())
        out->push_back('@');
    else
        put_escaped(out, v.name);
    out->push_back('=');
    if (v.type == REG_SZ) {
        put_escaped(out, v.data);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // The data is held low byte first, so the loop starts at the last byte: 02 01 00 00
        // becomes 0x102 and is written as dword:00000102.
        uint32_t d = 0;
        for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[i]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        *out += buf;
    } else {
        // A REG_DWORD whose data is not four bytes long also comes here, so that its type and
        // exact bytes survive the round trip. The longest prefix, "hex(ffffffff):", needs 15 bytes
        // with its terminator.
        char buf[16];
        if (v.type == REG_BINARY)
            *out += "hex:";
        else {
            std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
            *out += buf;
        }
        for (size_t i = 0; i < v.data.size(); ++i) {
            std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x",
                          static_cast<unsigned char>(v.data[i]));
            *out += buf;
        }
    }
    out->push_back('\n');
}

// Writes the text that parse reads. A key without values still gets its header line, or it would
// be gone at the next load. Within a key the default value comes first and the others keep their
// order.
std::string render(const Hive& hive) {
    std::string out = std::string(HEADER) + "\n";
    if (!hive.root_values.empty()) {
        out += std::string("\n[") + ROOT_NAME + "]\n";
        for (const Value& v : hive.root_values) put_value(&out, v);
    }
    std::vector<const Key*> keys;
    for (const Key& k : hive.keys) keys.push_back(&k);
    std::sort(keys.begin(), keys.end(),
              [](const Key* a, const Key* b) { return sort_key(a->path) < sort_key(b->path); });
    for (const Key* k : keys) {
        out += std::string("\n[") + ROOT_NAME + "\\" + k->path + "]\n";
        for (const Value& v : k->values)
            if (v.name.empty()) put_value(&out, v);
        for (const Value& v : k->values)
            if (!v.name.empty()) put_value(&out, v);
    }
    return out;
}

// Reads a quoted text at s[*pos]; false when it is not well formed.
bool read_quoted(const std::string& s, size_t* pos, std::string* text) {
    // On success *pos ends one past the closing quote: for "a\"b"= it goes from 0 to 6 and the
    // text is a"b. On failure *pos is unchanged, but the text may hold a part.
    if (*pos >= s.size() || s[*pos] != '"') return false;
    text->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            // A backslash may stand only before the two characters that put_escaped escapes; a
            // sequence such as \n is malformed.
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
            c = s[++i];
        }
        text->push_back(c);
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads pairs of hex digits separated by commas, with blanks allowed around each pair: "0a, ff"
// gives the bytes 10 and 255. Empty input is valid and gives no bytes, matching what put_value
// writes for empty data; a trailing comma is refused.
bool parse_hex_bytes(const std::string& s, std::string* bytes) {
    bytes->clear();
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i + 1 >= s.size()) return false;
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) break;
        if (s[i] != ',') return false;
        ++i;
        if (i == s.size()) return false;
    }
    return true;
}

// Reads what follows the '=' and chooses the type by its prefix. The outputs count only when it
// returns true, as they may be partly written before a failure.
bool parse_data(const std::string& s, DWORD* type, std::string* data) {
    if (!s.empty() && s[0] == '"') {
        size_t pos = 0;
        if (!read_quoted(s, &pos, data) || pos != s.size()) return false;
        *type = REG_SZ;
        return true;
    }
    if (s.compare(0, 6, "dword:") == 0) {
        // Six characters of prefix and exactly eight digits, so d cannot overflow.
        if (s.size() != 14) return false;
        uint32_t d = 0;
        for (size_t i = 6; i < 14; ++i) {
            const int h = hex_digit(s[i]);
            if (h < 0) return false;
            d = (d << 4) | static_cast<uint32_t>(h);
        }
        *type = REG_DWORD;
        // dword:00000102 becomes the bytes 02 01 00 00, the order in which put_value expects them.
        data->assign(4, 0);
        for (int i = 0; i < 4; ++i) (*data)[i] = static_cast<char>((d >> (8 * i)) & 0xFF);
        return true;
    }
    if (s.compare(0, 4, "hex:") == 0) {
        *type = REG_BINARY;
        return parse_hex_bytes(s.substr(4), data);
    }
    if (s.compare(0, 4, "hex(") == 0) {
        const size_t close = s.find("):", 4);
        // The digits start at 4, so a close from 5 to 12 means one to eight of them, as many as 32
        // bits hold.
        if (close == std::string::npos || close == 4 || close > 12) return false;
        uint32_t t = 0;
        for (size_t i = 4; i < close; ++i) {
            const int h = hex_digit(s[i]);
            if (h < 0) return false;
            t = (t << 4) | static_cast<uint32_t>(h);
        }
        *type = t;
        return parse_hex_bytes(s.substr(close + 2), data);
    }
    return false;
}

// Parses the file's text; false for anything that is not a well-formed
// export of this root.
bool parse(const std::string& text, Hive* hive) {
    if (text.find('\0') != std::string::npos) return false;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Lines that end in CRLF are accepted as well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // Without a final '\n', end is the text's size, so start passes it and the loop stops
        // after this line.
        start = end + 1;
    }
    if (lines.empty() || lines[0] != HEADER) return false;
    std::vector<Value>* current = nullptr;
    for (size_t n = 1; n < lines.size(); ++n) {
        std::string line = lines[n];
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // The last ']' closes the header, so a key name may contain that character.
            const size_t close = line.rfind(']');
            if (close == std::string::npos) return false;
            for (size_t i = close + 1; i < line.size(); ++i)
                if (line[i] != ' ' && line[i] != '\t') return false;
            const std::string name = line.substr(1, close - 1);
            const size_t root_len = std::strlen(ROOT_NAME);
            if (name.compare(0, root_len, ROOT_NAME) != 0) return false;
            if (name.size() == root_len) {
                current = &hive->root_values;
                continue;
            }
            // Refuses a name that merely begins with the root's name.
            if (name[root_len] != '\\') return false;
            const std::string path = name.substr(root_len + 1);
            if (path.empty() || !valid_path(path)) return false;
            add_key(hive, path);
            // add_key may have moved the keys in memory, so the pointer is fetched anew at each
            // header. A repeated header finds the same key again, and its later values replace
            // earlier ones of the same name.
            current = values_of(hive, path);
            continue;
        }
        if (current == nullptr) return false;  // a value outside any key
        // A hex list may continue on the next lines after a trailing '\'.
        while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
            line.pop_back();
            // Advancing n here makes the outer loop skip the lines joined to this one. A list that
            // is still open at the end of the file is malformed.
            if (++n >= lines.size()) return false;
            size_t k = 0;
            while (k < lines[n].size() && (lines[n][k] == ' ' || lines[n][k] == '\t')) ++k;
            line += lines[n].substr(k);
        }
        std::string name;
        size_t pos = 0;
        if (line[0] == '@') {
            // The name stays empty, which marks the default value. A quoted empty name is refused
            // below, so the default has a single spelling.
            pos = 1;
        } else if (!read_quoted(line, &pos, &name) || name.empty()) {
            return false;
        }
        if (pos >= line.size() || line[pos] != '=') return false;
        DWORD type = REG_NONE;
        std::string data;
        if (!parse_data(line.substr(pos + 1), &type, &data)) return false;
        set_value(current, name, type, data);
    }
    return true;
}

// ---- the file ----

LONG ensure_directory(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) return ERROR_SUCCESS;
    const std::string dir = file.substr(0, slash);
    // Starting at 1 passes over a leading '/'. For the file /a/b/f, dir is /a/b, and the loop
    // makes /a at pos 2 and /a/b at pos 4.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return from_errno(errno, ERROR_PATH_NOT_FOUND);
    }
    return ERROR_SUCCESS;
}

LONG load(const std::string& file, Hive* hive) {
    *hive = Hive{};
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file counts as an empty registry, so that the first change can create it.
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : from_errno(errno, ERROR_READ_FAULT);
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const LONG err = from_errno(errno, ERROR_READ_FAULT);
            close(fd);
            return err;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // An empty file is a registry that was never written to.
    if (text.empty()) return ERROR_SUCCESS;
    // After a parse failure the hive may be partly filled and must not be used. transaction then
    // skips both the change and the save, which leaves the file as it was.
    return parse(text, hive) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

LONG write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may accept only a part of the text; done marks where the next call goes on.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(errno, ERROR_WRITE_FAULT);
        }
        done += static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

// Writes the hive beside the file and renames it over the file, so that a
// reader sees the old or the new registry, never a part of one.
LONG save(const std::string& file, const Hive& hive) {
    unsigned serial;
    {
        // The serial tells apart the temporary files of one process, the process id those of
        // different ones. The guard ends with this block, so no disk work happens under the mutex.
        std::lock_guard<std::mutex> guard(registry.mutex);
        serial = ++registry.temp_serial;
    }
    const std::string temp =
        file + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return from_errno(errno, ERROR_WRITE_FAULT);
    LONG err = write_all(fd, render(hive));
    // The data has to be on disk before rename makes it current, or a crash could leave the
    // registry's name on an incomplete file. From here on err keeps the first failure.
    if (err == ERROR_SUCCESS && fsync(fd) != 0) err = from_errno(errno, ERROR_WRITE_FAULT);
    if (close(fd) != 0 && err == ERROR_SUCCESS) err = from_errno(errno, ERROR_WRITE_FAULT);
    if (err == ERROR_SUCCESS && rename(temp.c_str(), file.c_str()) != 0)
        err = from_errno(errno, ERROR_WRITE_FAULT);
    // Any failure, that of the rename included, leaves the old registry in place and removes only
    // the temporary file.
    if (err != ERROR_SUCCESS) unlink(temp.c_str());
    return err;
}

// Runs change on the registry under the file lock and saves the result when
// change succeeds and reports that it changed something.
template <typename Change>
LONG transaction(Change change) {
    const std::string file = krelcom::registry_file_path();
    if (file.empty()) return ERROR_PATH_NOT_FOUND;
    LONG err = ensure_directory(file);
    if (err != ERROR_SUCCESS) return err;
    // The lock has a file of its own because save replaces the registry file: a lock on the old
    // one would not hold back a process that opens the new one.
    const std::string lock_name = file + ".lock";
    const int lock = open(lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return from_errno(errno, ERROR_ACCESS_DENIED);
    // The lock belongs to the open file description, and each call opens its own, so threads of
    // one process exclude each other too. The wait has no time limit, and a signal only restarts
    // it.
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lock);
            return ERROR_ACCESS_DENIED;
        }
    }
    try {
        Hive hive;
        // Loading under the lock makes each change build on the last one saved; with a hive read
        // earlier, a change made in between would be lost.
        err = load(file, &hive);
        bool changed = false;
        if (err == ERROR_SUCCESS) err = change(&hive, &changed);
        if (err == ERROR_SUCCESS && changed) err = save(file, hive);
    } catch (const std::bad_alloc&) {
        // Caught here and not further out, so that the lock is still released and its descriptor
        // closed below.
        err = ERROR_NOT_ENOUGH_MEMORY;
    }
    flock(lock, LOCK_UN);
    close(lock);
    return err;
}

// Reads need no lock: the file is only ever replaced whole.
LONG snapshot(Hive* hive) {
    const std::string file = krelcom::registry_file_path();
    if (file.empty()) return ERROR_PATH_NOT_FOUND;
    try {
        return load(file, hive);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG resolve(HKEY key, std::string* path, REGSAM* access) {
    if (key == HKEY_CLASSES_ROOT) {
        path->clear();
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(registry.mutex);
    // The handle is looked up by its address before it is followed. The copies are made under the
    // same guard because RegCloseKey must erase the handle before it deletes it, and so cannot
    // free it meanwhile.
    if (registry.open_keys.count(key) == 0) return ERROR_INVALID_HANDLE;
    *path = key->path;
    *access = key->access;
    return ERROR_SUCCESS;
}

LONG new_handle(const std::string& path, REGSAM access, PHKEY result) {
    RegistryKey* key = new (std::nothrow) RegistryKey;
    if (key == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    try {
        key->path = path;
        key->access = access;
        // The key enters the set only when it is filled in, so no other thread can resolve a
        // half-built one. After that the caller holds the handle until it passes it to
        // RegCloseKey.
        std::lock_guard<std::mutex> guard(registry.mutex);
        registry.open_keys.insert(key);
    } catch (const std::bad_alloc&) {
        delete key;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *result = key;
    return ERROR_SUCCESS;
}

// The full path of parent\subkey, checked.
LONG target_path(HKEY parent, LPCSTR subkey, std::string* path, REGSAM* access) {
    std::string base;
    LONG err = resolve(parent, &base, access);
    if (err != ERROR_SUCCESS) return err;
    // Only the subkey needs checking, as the parent's path was checked when its handle was made.
    // An empty subkey passes and names the parent itself.
    if (subkey != nullptr && (subkey[0] == '\\' || !valid_path(subkey))) return ERROR_BAD_PATHNAME;
    try {
        *path = join(base, subkey);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Every entry below answers an error number, never an exception: their
// callers are component entry points, which must not let one escape.

namespace krelcom {

std::string registry_file_path() {
    // The environment is read at each call, so a change of these variables applies from the next
    // call on. The explicit path is used as given, and a relative one depends on the working
    // directory.
    const char* explicit_path = std::getenv("KRELCOM_REGISTRY");
    if (explicit_path != nullptr && explicit_path[0] != 0) return explicit_path;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over and HOME is tried instead.
    if (config != nullptr && config[0] == '/') return std::string(config) + "/krelcom/registry.reg";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != 0) return std::string(home) + "/.config/krelcom/registry.reg";
    // With no place for the file the answer is empty, which transaction and snapshot turn into
    // ERROR_PATH_NOT_FOUND.
    return std::string();
}

LONG registry_subkeys(HKEY key, std::vector<std::string>* names) try {
    if (names == nullptr) return ERROR_INVALID_PARAMETER;
    names->clear();
    std::string path;
    REGSAM access = 0;
    LONG err = resolve(key, &path, &access);
    if (err != ERROR_SUCCESS) return err;
    Hive hive;
    err = snapshot(&hive);
    if (err != ERROR_SUCCESS) return err;
    // A handle may outlast its key, so the key is looked up again here.
    if (!path.empty() && !key_exists(&hive, path)) return ERROR_FILE_NOT_FOUND;
    const std::string prefix = path.empty() ? std::string() : path + "\\";
    for (const Key& k : hive.keys) {
        if (k.path.size() <= prefix.size() || !iequal(k.path.substr(0, prefix.size()), prefix))
            continue;
        const std::string rest = k.path.substr(prefix.size());
        // Keeps direct children only. For the key "A" the prefix is "A\": "A\B" yields "B", while
        // "A\B\C" leaves "B\C" and is skipped. No child is missed by this, since "A\B" is present
        // whenever "A\B\C" is.
        if (rest.find('\\') == std::string::npos) names->push_back(rest);
    }
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
} catch (...) {
    return ERROR_INTERNAL_ERROR;
}

}  // namespace krelcom

LONG RegCreateKeyExA(HKEY parent, LPCSTR subkey, DWORD reserved, LPSTR key_class, DWORD options,
                     REGSAM access, void* security, PHKEY result, DWORD* disposition) try {
    (void)reserved;
    (void)key_class;
    (void)options;
    (void)security;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    REGSAM parent_access = 0;
    LONG err = target_path(parent, subkey, &path, &parent_access);
    if (err != ERROR_SUCCESS) return err;
    bool created = false;
    // The search and the creation share one locked transaction, so two callers cannot both be told
    // that they created the key. An existing key leaves changed false, and the file is not
    // rewritten.
    err = transaction([&](Hive* hive, bool* changed) {
        if (!path.empty() && find_key(hive, path) == nullptr) {
            created = add_key(hive, path);
            *changed = true;
        }
        return ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS) return err;
    // The handle is made after the lock is gone. If the key is deleted in between, the handle is
    // still returned and later value calls answer ERROR_KEY_DELETED.
    err = new_handle(path, access, result);
    if (err == ERROR_SUCCESS && disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return err;
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
} catch (...) {
    return ERROR_INTERNAL_ERROR;
}

LONG RegOpenKeyExA(HKEY parent, LPCSTR subkey, DWORD options, REGSAM access, PHKEY result) try {
    (void)options;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    REGSAM parent_access = 0;
    LONG err = target_path(parent, subkey, &path, &parent_access);
    if (err != ERROR_SUCCESS) return err;
    Hive hive;
    err = snapshot(&hive);
    if (err != ERROR_SUCCESS) return err;
    // The root counts as existing even when there is no file, so opening it with an empty subkey
    // succeeds on a fresh registry.
    if (!key_exists(&hive, path)) return ERROR_FILE_NOT_FOUND;
    return new_handle(path, access, result);
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
} catch (...) {
    return ERROR_INTERNAL_ERROR;
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) try {
    (void)reserved;
    std::string path;
    REGSAM access = 0;
    LONG err = resolve(key, &path, &access);
    if (err != ERROR_SUCCESS) return err;
    // The rights were fixed when the handle was opened; HKEY_CLASSES_ROOT carries KEY_ALL_ACCESS.
    if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    if (name != nullptr &&
        (std::strchr(name, '\n') != nullptr || std::strchr(name, '\r') != nullptr))
        return ERROR_INVALID_PARAMETER;
    std::string bytes;
    try {
        bytes.assign(reinterpret_cast<const char*>(data), size);
        if (type == REG_SZ) {
            // Strings are held without their terminator: "abc" passed with size 4 is cut to three
            // characters. Whatever follows the first NUL is dropped.
            const size_t nul = bytes.find('\0');
            if (nul != std::string::npos) bytes.resize(nul);
            // A line break would split the value's line in the file, and parse would then reject
            // the whole registry. Other types are written as digits and may contain such bytes.
            if (bytes.find_first_of("\r\n") != std::string::npos) return ERROR_INVALID_PARAMETER;
        }
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const std::string value_name = name != nullptr ? name : "";
    return transaction([&](Hive* hive, bool* changed) {
        std::vector<Value>* values = values_of(hive, path);
        if (values == nullptr) return ERROR_KEY_DELETED;
        // The file is rewritten even when the value is the same as before.
        set_value(values, value_name, type, bytes);
        *changed = true;
        return ERROR_SUCCESS;
    });
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
} catch (...) {
    return ERROR_INTERNAL_ERROR;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size) try {
    (void)reserved;
    std::string path;
    REGSAM access = 0;
    LONG err = resolve(key, &path, &access);
    if (err != ERROR_SUCCESS) return err;
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    Hive hive;
    err = snapshot(&hive);
    if (err != ERROR_SUCCESS) return err;
    std::vector<Value>* values = values_of(&hive, path);
    if (values == nullptr) return ERROR_KEY_DELETED;
    const std::string wanted = name != nullptr ? name : "";
    for (const Value& v : *values) {
        if (!iequal(v.name, wanted)) continue;
        // A string needs one byte more than is held, for the terminator added on the way out:
        // "abc" needs 4.
        const DWORD needed = static_cast<DWORD>(v.data.size() + (v.type == REG_SZ ? 1 : 0));
        if (type != nullptr) *type = v.type;
        // Without a buffer the call only asks for type and size, so a caller can allocate the
        // reported size and call again.
        if (data == nullptr) {
            if (size != nullptr) *size = needed;
            return ERROR_SUCCESS;
        }
        // Nothing is copied when the buffer is too small: for "abc" and a size of 3 the caller
        // gets ERROR_MORE_DATA and the size 4. The type has been set by then.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, v.data.data(), v.data.size());
        if (v.type == REG_SZ) data[v.data.size()] = 0;
        *size = needed;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
} catch (...) {
    return ERROR_INTERNAL_ERROR;
}

LONG RegCloseKey(HKEY key) try {
    if (key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        // When two threads close the same handle, only the one whose erase finds it goes on to
        // delete it; the other gets ERROR_INVALID_HANDLE.
        if (registry.open_keys.erase(key) == 0) return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
} catch (...) {
    return ERROR_INTERNAL_ERROR;
}

LONG RegDeleteKeyA(HKEY parent, LPCSTR subkey) try {
    // Null is refused here, whereas an empty subkey deletes the key that parent itself names.
    if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
    std::string path;
    REGSAM access = 0;
    LONG err = target_path(parent, subkey, &path, &access);
    if (err != ERROR_SUCCESS) return err;
    if (path.empty()) return ERROR_ACCESS_DENIED;  // the root stays
    return transaction([&](Hive* hive, bool* changed) {
        auto it = std::find_if(hive->keys.begin(), hive->keys.end(),
                               [&](const Key& k) { return iequal(k.path, path); });
        if (it == hive->keys.end()) return ERROR_FILE_NOT_FOUND;
        // The trailing '\' restricts the match to real subkeys: with "A\" as prefix, "A\B" blocks
        // the deletion of "A", but "AB" does not.
        const std::string prefix = it->path + "\\";
        for (const Key& k : hive->keys)
            if (k.path.size() > prefix.size() && iequal(k.path.substr(0, prefix.size()), prefix))
                return ERROR_ACCESS_DENIED;  // has subkeys
        // The key's values go with it. Open handles to it stay in the set and still have to be
        // closed.
        hive->keys.erase(it);
        *changed = true;
        return ERROR_SUCCESS;
    });
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
} catch (...) {
    return ERROR_INTERNAL_ERROR;
}
