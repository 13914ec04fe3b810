// pagegen: build-time generator of the page store. Compresses each page file
// with Brotli into a file of its own, for the store's resource bundle
// (cmake/resources.cmake), computes the script hash source
// ("'sha256-<base64>'") of the chosen script, and writes C++ source defining
// a function that returns the store as a kmr::host::PageStore.
//
//   kmr-pagegen --out FILE.cpp --function NS::NAME
//               --bundle NAME --packed-dir DIR  (DIR/KEY.br for each file;
//                                               NAME the bundle that holds them)
//               --file KEY=PATH ...            (KEY like "/index.html")
//               [--every-page-hash KEY]        (hash of that file, every page)
//               [--rewrites FILE]              (the rewrites' patterns, JSON)
//               [--station-host HOST]          (rewrites the station URLs' host
//                                               in .js files before hashing)
//               [--version VERSION]            (writes VERSION as the script's
//                                               FALLBACK_VERSION, before hashing)
//
// A rewrite asked for must match each .js file exactly as often as the
// rewrites file says; otherwise nothing is written and the failure names
// the pattern.
#include <brotli/encode.h>
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Input {
    std::string key;
    std::string path;
};

struct Options {
    std::string out;
    std::string function;
    std::string bundle;
    std::string packed_dir;
    std::vector<Input> files;
    std::string hash_key;
    std::string rewrites;
    std::string station_host;
    std::string version;
};

struct Failure {
    std::string message;
};

std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--out") {
            o.out = value;
        } else if (flag == "--function") {
            o.function = value;
        } else if (flag == "--bundle") {
            o.bundle = value;
        } else if (flag == "--packed-dir") {
            o.packed_dir = value;
        } else if (flag == "--every-page-hash") {
            o.hash_key = value;
        } else if (flag == "--rewrites") {
            o.rewrites = value;
        } else if (flag == "--station-host") {
            o.station_host = value;
        } else if (flag == "--version") {
            o.version = value;
        } else if (flag == "--file") {
            auto eq = value.find('=');
            if (eq == std::string::npos || value.empty() || value[0] != '/') return std::nullopt;
            o.files.push_back({value.substr(0, eq), value.substr(eq + 1)});
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || o.out.empty() || o.function.empty() || o.bundle.empty() || o.packed_dir.empty())
        return std::nullopt;
    if ((!o.station_host.empty() || !o.version.empty()) && o.rewrites.empty()) return std::nullopt;
    return o;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a temporary file, so that a failed run leaves no half file.
void write_file(const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) throw Failure{"cannot write " + tmp};
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw Failure{"cannot write " + path};
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string media_type(const std::string& key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".js")) return "text/javascript";
    if (ends_with(key, ".png")) return "image/png";
    throw Failure{"no media type for " + key};
}

// One rewrite of the page script: each match of `pattern` becomes its first
// group followed by the value, and there must be exactly `matches` of them.
struct Rewrite {
    std::string name;
    std::string pattern;
    std::regex regex;
    long matches;
};

Rewrite load_rewrite(const std::string& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure{"cannot read " + file};
    auto table = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    auto rule = table.is_object() ? table.find(name) : table.end();
    if (rule == table.end() || !rule->is_object() || !(*rule)["pattern"].is_string() ||
        !(*rule)["matches"].is_number_integer())
        throw Failure{file + " has no rewrite " + name + " with a pattern and a number of matches"};
    std::string pattern = (*rule)["pattern"];
    try {
        return {name, pattern, std::regex(pattern, std::regex::ECMAScript), (*rule)["matches"].get<long>()};
    } catch (const std::regex_error&) {
        throw Failure{"the pattern of the rewrite " + name + " does not compile: " + pattern};
    }
}

Bytes apply(const Rewrite& rewrite, const std::string& key, const Bytes& script, const std::string& value) {
    std::string text(script.begin(), script.end()), out;
    auto tail = text.cbegin();
    long count = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), rewrite.regex), end; m != end; ++m, ++count) {
        out.append(tail, (*m)[0].first);
        out += (*m)[1].str() + value;  // "$1" + value would misread a leading digit
        tail = (*m)[0].second;
    }
    if (count != rewrite.matches)
        throw Failure{key + ": the " + rewrite.name + " rewrite's pattern " + rewrite.pattern + " matched " +
                      std::to_string(count) + " times, not " + std::to_string(rewrite.matches)};
    out.append(tail, text.cend());
    return Bytes(out.begin(), out.end());
}

// The host name goes into a script string: only host-name and IPv4/IPv6
// literal characters are allowed.
void check_station_host(const std::string& host) {
    static const std::regex valid(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)$)");
    if (!std::regex_match(host, valid)) throw Failure{"invalid station host: " + host};
}

// The version goes into a script string as well.
void check_version(const std::string& version) {
    static const std::regex valid(R"(^[0-9A-Za-z.+~-]+$)");
    if (!std::regex_match(version, valid)) throw Failure{"invalid version: " + version};
}

Bytes brotli_compress(const Bytes& in) {
    Bytes out(BrotliEncoderMaxCompressedSize(in.size()) + 64);
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               in.size(), in.data(), &size, out.data()))
        throw Failure{"brotli compression failed"};
    out.resize(size);
    return out;
}

std::string sha256_hash_source(const Bytes& in) {
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA256),
                                                                    &g_checksum_free);
    g_checksum_update(checksum.get(), in.data(), static_cast<gssize>(in.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum.get(), digest, &length);
    std::unique_ptr<gchar, decltype(&g_free)> base64(g_base64_encode(digest, length), &g_free);
    return "'sha256-" + std::string(base64.get()) + "'";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The store's table as C++ source; the packed files are written as it goes.
std::string generate(const Options& o) {
    std::optional<Rewrite> station, version;
    if (!o.station_host.empty()) {
        check_station_host(o.station_host);
        station = load_rewrite(o.rewrites, "stationHost");
    }
    if (!o.version.empty()) {
        check_version(o.version);
        version = load_rewrite(o.rewrites, "version");
    }
    std::ostringstream files;
    std::string hash;
    std::vector<std::pair<std::string, Bytes>> packed;
    for (const Input& f : o.files) {
        Bytes bytes = read_file(f.path);
        if (ends_with(f.key, ".js")) {
            if (station) bytes = apply(*station, f.key, bytes, o.station_host);
            if (version) bytes = apply(*version, f.key, bytes, o.version);
        }
        if (f.key == o.hash_key) hash = sha256_hash_source(bytes);
        files << "    store.files.push_back({" << cpp_string(f.key) << ", " << cpp_string(media_type(f.key))
              << ", kmr::host::resource_bytes(bundle, prefix + " << cpp_string(f.key) << "), {}});\n";
        packed.emplace_back(o.packed_dir + f.key + ".br", brotli_compress(bytes));
    }
    for (const auto& [path, bytes] : packed) write_file(path, std::string(bytes.begin(), bytes.end()));

    auto sep = o.function.rfind("::");
    std::string ns = sep == std::string::npos ? "" : o.function.substr(0, sep);
    std::string fn = sep == std::string::npos ? o.function : o.function.substr(sep + 2);

    std::ostringstream os;
    os << "// Generated by kmr-pagegen: the compiled-in page store. Do not edit.\n"
       << "#include <string>\n\n#include \"host/context.h\"\n#include \"host/resource_bytes.h\"\n"
       << "#include \"" << o.bundle << ".h\"\n\n";
    if (!ns.empty()) os << "namespace " << ns << " {\n\n";
    os << "kmr::host::PageStore " << fn << "() {\n"
       << "    GResource* bundle = " << o.bundle << "_get_resource();\n"
       << "    const std::string prefix = " << o.bundle << "_prefix;\n"
       << "    kmr::host::PageStore store;\n"
       << files.str();
    if (!hash.empty()) os << "    store.every_page_hashes.push_back(" << cpp_string(hash) << ");\n";
    os << "    return store;\n}\n";
    if (!ns.empty()) os << "\n}  // namespace " << ns << "\n";
    return os.str();
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    if (!options) {
        std::cerr << "usage: kmr-pagegen --out FILE --function NAME --bundle NAME --packed-dir DIR "
                     "--file KEY=PATH ... [--every-page-hash KEY] [--rewrites FILE "
                     "[--station-host HOST] [--version VERSION]]\n";
        return 2;
    }
    try {
        write_file(options->out, generate(*options));
    } catch (const Failure& f) {
        std::cerr << "kmr-pagegen: " << f.message << "\n";
        return 1;
    }
    return 0;
}
