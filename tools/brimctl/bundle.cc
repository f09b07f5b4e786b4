/*
 * Builds a tar.gz archive in memory, unpacks a gzip file up to a size limit, and writes the public
 * facts of PEM certificates as text. Packing goes through three steps: the member names are
 * checked, the whole tar is laid out in one string, then zlib compresses it in a single call.
 * Nothing here touches the disk, and no state is kept between calls. OpenSSL objects are held in
 * owning pointers, so an early exit frees them.
 */
#include "tools/brimctl/bundle.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace brim::ctl {
namespace {

constexpr size_t kBlock = 512;

// An octal field of a tar header: digits padded with zeros, then a NUL (the bundle's files are
// far below what the fields hold).
void Octal(char* field, size_t width, unsigned long long value) {
  // Digits go in from the right, three bits at a time: 0600 in a field of 8 gives "0000600" and
  // the NUL. A value too large for the field would lose its upper digits.
  field[width - 1] = '\0';
  for (size_t i = width - 1; i > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (value & 7U));
    value >>= 3U;
  }
}

// A name is relative, 1 to 99 bytes long, and has no empty, "." or ".." part, so unpacking stays
// below the target folder. The limit also leaves a NUL in the 100-byte name field.
bool SafeName(const std::string& name) {
  if (name.empty() || name.size() >= 100 || name.front() == '/') return false;
  size_t start = 0;
  // The test is <= so that the empty part after a trailing slash is seen: "a/" yields "a", then
  // "", and is refused.
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string Tar(const std::vector<BundleMember>& members, std::time_t mtime) {
  std::string tar;
  for (const auto& member : members) {
    char header[kBlock] = {};
    // Fixed-width fields, not C strings: the header's zeros end them.
    std::copy(member.name.begin(), member.name.end(), header);
    Octal(header + 100, 8, 0600);
    Octal(header + 108, 8, 0);
    Octal(header + 116, 8, 0);
    Octal(header + 124, 12, member.data.size());
    Octal(header + 136, 12, static_cast<unsigned long long>(mtime < 0 ? 0 : mtime));
    header[156] = '0';
    // The length is given because a NUL sits inside the text. The literal is split so that "\0"
    // and "00" are not read as one octal escape.
    constexpr std::string_view kMagic(
        "ustar\0"
        "00",
        8);
    std::copy(kMagic.begin(), kMagic.end(), header + 257);
    // The checksum is taken with its own field as blanks.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    // The cast matters where char is signed: a name byte above 127 would otherwise be subtracted.
    for (char c : header) sum += static_cast<unsigned char>(c);
    // Six digits always suffice: 512 bytes of 255 add up to 130560, octal 377000. snprintf puts
    // its NUL at offset 154 and the blank follows it.
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
    tar.append(header, kBlock);
    tar += member.data;
    // Data is filled up to a whole block: 1000 bytes get 24 zeros. The outer remainder makes the
    // padding 0, not 512, for empty data or an exact multiple.
    tar.append((kBlock - member.data.size() % kBlock) % kBlock, '\0');
  }
  tar.append(2 * kBlock, '\0');  // the end-of-archive marker
  return tar;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

bool TarGz(const std::vector<BundleMember>& members, std::time_t mtime, std::string& out,
           std::string& error) {
  // All names are checked before any work, so a refused one leaves `out` as it was.
  for (const auto& member : members) {
    if (!SafeName(member.name)) {
      error = "cannot store \"" + member.name + "\" in the bundle";
      return false;
    }
  }
  const std::string tar = Tar(members, mtime);
  z_stream stream{};
  // 15 + 16: a gzip wrapper rather than a bare zlib stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    error = "zlib cannot start";
    return false;
  }
  // deflateBound gives the worst-case size for these settings, which lets one deflate call with
  // Z_FINISH do everything. It needs the initialised stream.
  out.assign(deflateBound(&stream, tar.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
  stream.avail_in = static_cast<uInt>(tar.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    error = "zlib cannot compress the bundle";
    return false;
  }
  return true;
}

bool Gunzip(const std::string& gz, size_t limit, std::string& out, std::string& error) {
  z_stream stream{};
  // 15 + 32: the gzip or zlib wrapper, told apart by its header.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) {
    error = "zlib cannot start";
    return false;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  out.clear();
  char buf[1U << 16U];
  int result = Z_OK;
  // The limit is tested between rounds of up to 64 KiB, so `out` can overshoot and is trimmed at
  // the end: a limit of 100000 may decode 131072 bytes first. Data past the stopping point is not
  // examined.
  while (result == Z_OK && out.size() < limit) {
    stream.next_out = reinterpret_cast<Bytef*>(buf);
    stream.avail_out = sizeof(buf);
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    out.append(buf, sizeof(buf) - stream.avail_out);
    // No progress with input left over means the stream is cut short.
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      result = Z_DATA_ERROR;
    }
  }
  inflateEnd(&stream);
  if (result != Z_OK && result != Z_STREAM_END) {
    error = "not a whole gzip file";
    return false;
  }
  if (out.size() > limit) out.resize(limit);
  return true;
}

std::string CertificateSummary(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::string out;
  while (true) {
    // Each read continues where the last one stopped, and PEM blocks of other kinds, such as a
    // private key, are skipped. The loop ends at the end of the text or at a certificate that
    // cannot be parsed.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    std::unique_ptr<BIO, BioFree> text(BIO_new(BIO_s_mem()));
    BIO_puts(text.get(), "subject: ");
    X509_NAME_print_ex(text.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_ONELINE);
    BIO_puts(text.get(), "\nissuer: ");
    X509_NAME_print_ex(text.get(), X509_get_issuer_name(cert.get()), 0, XN_FLAG_ONELINE);
    BIO_puts(text.get(), "\nnot before: ");
    ASN1_TIME_print(text.get(), X509_get0_notBefore(cert.get()));
    BIO_puts(text.get(), "\nnot after: ");
    ASN1_TIME_print(text.get(), X509_get0_notAfter(cert.get()));
    BIO_puts(text.get(), "\nsha256: ");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert.get(), EVP_sha256(), digest, &length);
    for (unsigned int i = 0; i < length; ++i) {
      // Bytes are joined with colons, as in "0A:FF"; only the first has none before it.
      BIO_printf(text.get(), i == 0 ? "%02X" : ":%02X", digest[i]);
    }
    BIO_puts(text.get(), "\n");
    out += BioText(text.get());
  }
  return out;
}

}  // namespace brim::ctl
