// pagegen: build-time generator of the page store. Compresses each page file
// with Brotli, computes the script hash source ("'sha256-<base64>'") of the
// chosen script, and writes C++ source defining a function that returns the
// store as a kmr::host::PageStore.
//
//   kmr-pagegen --out FILE.cpp --function NS::NAME
//               --file KEY=PATH ...            (KEY like "/index.html")
//               [--every-page-hash KEY]        (hash of that file, every page)
//               [--station-host HOST]          (rewrites the station URLs' host
//                                               in .js files before hashing)
//               [--version VERSION]            (writes VERSION as the script's
//                                               FALLBACK_VERSION, before hashing)
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Input {
    std::string key;
    std::string path;
};

struct Options {
    std::string out;
    std::string function;
    std::vector<Input> files;
    std::string hash_key;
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
        } else if (flag == "--every-page-hash") {
            o.hash_key = value;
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
    if (argc % 2 == 0 || o.out.empty() || o.function.empty()) return std::nullopt;
    return o;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// Each match of `pattern` in `script` becomes its first group followed by
// `value`.
Bytes replace_after_prefix(const Bytes& script, const std::regex& pattern, const std::string& value) {
    std::string text(script.begin(), script.end()), out;
    auto tail = text.cbegin();
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) {
        out.append(tail, (*m)[0].first);
        out += (*m)[1].str() + value;  // "$1" + value would misread a leading digit
        tail = (*m)[0].second;
    }
    out.append(tail, text.cend());
    return Bytes(out.begin(), out.end());
}

// The host name goes into a script string: only host-name and IPv4/IPv6
// literal characters are allowed.
Bytes rewrite_station_host(const Bytes& script, const std::string& host) {
    static const std::regex valid(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)$)");
    if (!std::regex_match(host, valid)) throw Failure{"invalid station host: " + host};
    static const std::regex url(R"(((?:streamUrl|nowPlayingUrl)\s*:\s*"https?://)(\[[^\]"]*\]|[^:/"]+))");
    return replace_after_prefix(script, url, host);
}

// The version goes into a script string as well.
Bytes rewrite_version(const Bytes& script, const std::string& version) {
    static const std::regex valid(R"(^[0-9A-Za-z.+~-]+$)");
    if (!std::regex_match(version, valid)) throw Failure{"invalid version: " + version};
    static const std::regex fallback(R"((const FALLBACK_VERSION = ")[^"]*)");
    return replace_after_prefix(script, fallback, version);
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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw Failure{"sha256 failed"};
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void write_array(std::ostream& os, const std::string& name, const Bytes& data) {
    os << "const std::uint8_t " << name << "[] = {";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 16 == 0) os << "\n   ";
        os << ' ' << static_cast<unsigned>(data[i]) << ',';
    }
    if (data.empty()) os << " 0";
    os << "\n};\n";
}

std::string generate(const Options& o) {
    std::ostringstream files, arrays;
    std::string hash;
    for (size_t i = 0; i < o.files.size(); ++i) {
        const Input& f = o.files[i];
        Bytes bytes = read_file(f.path);
        if (!o.station_host.empty() && ends_with(f.key, ".js"))
            bytes = rewrite_station_host(bytes, o.station_host);
        if (!o.version.empty() && ends_with(f.key, ".js")) bytes = rewrite_version(bytes, o.version);
        if (f.key == o.hash_key) hash = sha256_hash_source(bytes);
        Bytes packed = brotli_compress(bytes);
        std::string name = "kFile" + std::to_string(i);
        write_array(arrays, name, packed);
        files << "    store.files.push_back({" << cpp_string(f.key) << ", "
              << cpp_string(media_type(f.key)) << ", {" << name << ", " << packed.size()
              << "}, {}});\n";
    }
    auto sep = o.function.rfind("::");
    std::string ns = sep == std::string::npos ? "" : o.function.substr(0, sep);
    std::string fn = sep == std::string::npos ? o.function : o.function.substr(sep + 2);

    std::ostringstream os;
    os << "// Generated by kmr-pagegen: the compiled-in page store. Do not edit.\n"
       << "#include <cstdint>\n#include \"host/context.h\"\n\nnamespace {\n"
       << arrays.str() << "}  // namespace\n\n";
    if (!ns.empty()) os << "namespace " << ns << " {\n\n";
    os << "kmr::host::PageStore " << fn << "() {\n    kmr::host::PageStore store;\n"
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
        std::cerr << "usage: kmr-pagegen --out FILE --function NAME --file KEY=PATH ... "
                     "[--every-page-hash KEY] [--station-host HOST]\n";
        return 2;
    }
    try {
        std::string source = generate(*options);
        std::string tmp = options->out + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << source;
            if (!out.flush()) throw Failure{"cannot write " + tmp};
        }
        if (std::rename(tmp.c_str(), options->out.c_str()) != 0)
            throw Failure{"cannot write " + options->out};
    } catch (const Failure& f) {
        std::cerr << "kmr-pagegen: " << f.message << "\n";
        return 1;
    }
    return 0;
}
