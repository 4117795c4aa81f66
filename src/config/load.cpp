// Finding and reading the configuration file, and the entry points that run a text through
// the YAML reader (yaml_tree.hpp), the mapping onto the records and their validation
// (records.hpp).
#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "config/records.hpp"
#include "config/yaml_tree.hpp"

namespace tollmark {
namespace {

using config_detail::check_characters;
using config_detail::check_flow_nesting;
using config_detail::expand_merges;
using config_detail::invalid_utf8_at;
using config_detail::map_config;
using config_detail::pos_at;
using config_detail::read_tree;
using config_detail::validate;
using config_detail::where;

// A configuration is a few kilobytes. The cap keeps hostile or mistaken input cheap:
// yaml-cpp holds every token of an open flow collection in memory (a couple of hundred bytes
// per token), and a device such as /dev/zero would otherwise be read forever.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

// Runs the stages in a fixed order: size, encoding, character and nesting checks on the raw text,
// then the tree, its merges, the mapping and the validation. The first failure ends the run.
// Failures up to the mapping become parse errors through `fail`, while an error from validate goes
// out unchanged.
std::expected<Config, ConfigError> parse_and_validate(std::string_view text) {
    auto fail = [](std::string message) { return std::unexpected(ConfigError::parse(std::move(message))); };
    // Text from from_yaml has not passed read_text_file, so the cap is applied here as well. A
    // text of exactly 1048576 bytes passes.
    if (text.size() > kMaxTextBytes)
        return fail(fmt::format("configuration is larger than {} bytes", kMaxTextBytes));
    if (const auto bad = invalid_utf8_at(text))
        return fail(fmt::format("invalid UTF-8 {}", where(pos_at(text, *bad))));
    // Both checks run ahead of read_tree, so text that fails either one never reaches the YAML
    // reader.
    if (auto st = check_characters(text); !st) return fail(std::move(st.error()));
    if (auto st = check_flow_nesting(text); !st) return fail(std::move(st.error()));

    auto tree = read_tree(text);
    if (!tree) return fail(std::move(tree.error()));
    // Merges are expanded in the tree itself before mapping, so the field readers need no merge
    // handling of their own.
    if (auto st = expand_merges(**tree); !st) return fail(std::move(st.error()));

    Config config;
    if (auto st = map_config(**tree, config); !st) return fail(std::move(st.error()));
    // Unlike the Status results above, a set optional here means failure.
    if (auto err = validate(config)) return std::unexpected(std::move(*err));
    return config;
}

// ---------------------------------------------------------------------------------------------
// Files

class Fd {
public:
    // Takes ownership of the descriptor. A negative value is allowed and is never closed.
    explicit Fd(int fd) : fd_(fd) {}
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in the meantime.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads until end of file in pieces of up to 64 KiB instead of asking for the size first, so the
// cap also holds for pipes and devices, which report no useful size.
std::expected<std::string, IoError> read_text_file(const std::string& path) {
    // c_str() would stop at the NUL, and open would then act on a shorter, different path.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(IoError::custom("InvalidInput", "file name contained an unexpected NUL byte"));
    int raw = -1;
    do {
        // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(IoError::from_errno(errno));
    // From here on every return closes the descriptor.
    const Fd fd(raw);

    std::string data;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is taken while the result is built, before the destructor's close could change
            // it.
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) break;
        // Tested before appending, so `data` never exceeds the cap: sixteen full reads of 65536
        // bytes just fit, and one more byte fails.
        if (data.size() + static_cast<std::size_t>(n) > kMaxTextBytes) {
            return std::unexpected(
                IoError::custom("FileTooLarge", fmt::format("file is larger than {} bytes", kMaxTextBytes)));
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, because a multi-byte character may be split between two reads.
    if (invalid_utf8_at(data))
        return std::unexpected(IoError::custom("InvalidData", "stream did not contain valid UTF-8"));
    return data;
}

// An entry counts when its metadata can be read: a directory does, a dangling link does not.
bool entry_exists(const std::string& path) {
    // An empty path counts as missing, so load("") goes on to its fallbacks.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st{};
    // Whatever makes stat fail, such as a parent directory without search permission, counts as no
    // entry.
    return ::stat(path.c_str(), &st) == 0;
}

// An empty HOME is treated like an unset one; the password database entry of the real user id is
// then asked.
std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, hence the 16384 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
    // pw_dir points into `buf` and is copied before the buffer goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// Adds a slash only where one is needed: "/home/u" and ".config" give "/home/u/.config", "/" gives
// "/.config", and an empty directory gives the bare name.
std::string join_path(std::string dir, std::string_view name) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += name;
    return dir;
}

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config; then the application's own folder.
std::optional<std::string> user_config_file() {
    std::optional<std::string> base;
    // The XDG base directory specification tells programs to ignore relative paths here.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = std::string(xdg);
    } else if (auto home = home_dir()) {
        base = join_path(std::move(*home), ".config");
    }
    if (!base) return std::nullopt;
    return join_path(join_path(std::move(*base), "tollmark"), "config.yaml");
}

template <typename F>
std::expected<Config, ConfigError> guarded(F&& f) {
    // The entry points report failures as values, so exceptions stop here. bad_alloc derives from
    // std::exception and must be caught first to get its own message.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::unexpected(ConfigError::parse("out of memory while reading the configuration"));
    } catch (const std::exception& e) {
        return std::unexpected(
            ConfigError::parse(fmt::format("failed to read the configuration: {}", e.what())));
    } catch (...) {
        return std::unexpected(ConfigError::parse("failed to read the configuration"));
    }
}

}  // namespace

std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
    return guarded([&] { return parse_and_validate(text); });
}

// A failure to read becomes a file_read error; a failure in the content keeps the kind
// parse_and_validate gave it.
std::expected<Config, ConfigError> Config::load_from_file(const std::string& path) {
    return guarded([&]() -> std::expected<Config, ConfigError> {
        auto text = read_text_file(path);
        if (!text) return std::unexpected(ConfigError::file_read(std::move(text.error())));
        return parse_and_validate(*text);
    });
}

// Tries the given path, then config/default.yaml, then the user's file. `notes` and `source` may
// be null; a note is added only when a fallback is used.
std::expected<Config, ConfigError> Config::load(const std::string& path, std::vector<std::string>* notes,
                                                std::string* source) {
    return guarded([&]() -> std::expected<Config, ConfigError> {
        auto use = [&](const std::string& file) {
            // Set before loading, so the caller knows which file was chosen even when it fails.
            if (source) *source = file;
            return load_from_file(file);
        };
        // A file that exists is final even when it fails: falling back would hide the user's
        // mistake behind some other configuration.
        if (entry_exists(path)) return use(path);

        // Relative, so it is looked up in the working directory of the process.
        const std::string fallback = "config/default.yaml";
        if (entry_exists(fallback)) {
            if (notes)
                notes->push_back(fmt::format("Using default configuration from: {}", debug_quote(fallback)));
            return use(fallback);
        }
        if (auto user = user_config_file(); user && entry_exists(*user)) {
            if (notes) notes->push_back(fmt::format("Using user configuration from: {}", debug_quote(*user)));
            return use(*user);
        }
        return std::unexpected(ConfigError::not_found(fmt::format(
            "Configuration file not found: {}. Create one from config/default.yaml", debug_quote(path))));
    });
}

}  // namespace tollmark
