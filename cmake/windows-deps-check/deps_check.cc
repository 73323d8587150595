// Checks that each cross-built library links into one static Windows
// program and works under Wine: a round trip or a known answer per library,
// network use on 127.0.0.1 only. Run by scripts/windows-deps on its own
// prefix; one thread except where a test starts a loopback server.
#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <curl/curl.h>
#include <expat.h>
#include <isa-l/crc.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/version.hpp>

#include "xar_sample.h"

// alignof(std::max_align_t) as a file that includes <cstdint> before
// <cstddef> sees it (max_align_probe.cc).
size_t maxAlignSeenAfterCstdint();

namespace {

// Each round trip compares against this text, 71 bytes with repeated words. Output buffers and
// archive entry sizes are derived from its length, so it can change freely while its packed forms
// fit the fixed 1 MiB archive buffer.
const std::string kText = "The quick brown fox jumps over the lazy dog, again and again and again.";

std::string hex(const unsigned char* bytes, size_t size) {
  std::string out;
  char digit[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digit, sizeof digit, "%02x", bytes[i]);
    out += digit;
  }
  return out;
}

TEST(Zlib, CompressesAndRestores) {
  std::printf("zlib %s\n", zlibVersion());
  // compressBound is the worst case, so compress cannot run out of room. packedSize goes in as the
  // capacity and comes back as the real length, which uncompress needs below.
  uLongf packedSize = compressBound(kText.size());
  std::vector<Bytef> packed(packedSize);
  ASSERT_EQ(compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(kText.data()), kText.size()),
            Z_OK);
  // A zlib stream does not record its unpacked length, so the buffer takes it from kText. A short
  // result would leave NUL bytes at the end and fail the comparison.
  std::string restored(kText.size(), '\0');
  uLongf restoredSize = restored.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(restored.data()), &restoredSize, packed.data(), packedSize),
            Z_OK);
  EXPECT_EQ(restored, kText);
}

TEST(Zstd, CompressesAndRestores) {
  std::printf("zstd %s\n", ZSTD_versionString());
  std::vector<char> packed(ZSTD_compressBound(kText.size()));
  // The return value is either a size or an encoded error in the same size_t, so ZSTD_isError has
  // to run before it is used as a length. 19 is the compression level.
  size_t packedSize = ZSTD_compress(packed.data(), packed.size(), kText.data(), kText.size(), 19);
  ASSERT_FALSE(ZSTD_isError(packedSize));
  std::string restored(kText.size(), '\0');
  size_t restoredSize = ZSTD_decompress(restored.data(), restored.size(), packed.data(), packedSize);
  ASSERT_FALSE(ZSTD_isError(restoredSize));
  EXPECT_EQ(restored, kText);
}

TEST(Compression, LibraryVersions) {
  std::printf("liblzma %s, bzip2 %s, lz4 %s, expat %s\n", lzma_version_string(), BZ2_bzlibVersion(),
              LZ4_versionString(), XML_ExpatVersion());
  // rfind with position 0 matches only at the start: "5.4.1" passes and "15.0" does not. lz4 is
  // pinned to one exact release instead, so moving to another means editing the line below.
  EXPECT_EQ(std::string(lzma_version_string()).rfind("5.", 0), 0u);
  EXPECT_EQ(std::string(LZ4_versionString()), "1.9.4");
}

// Writes one entry with the given format and filter to memory, reads it back
// with every reader enabled, and returns the entry's contents.
std::string archiveRoundTrip(int (*format)(archive*), int (*filter)(archive*)) {
  // archive_write_open_memory writes into this fixed block and never grows it; used receives the
  // number of bytes written.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* writer = archive_write_new();
  // The calls short-circuit in the order libarchive needs: format, filter, then open. ARCHIVE_WARN
  // counts as failure too, which is what libarchive returns when a filter would fall back on an
  // external program instead of a linked library.
  if (format(writer) != ARCHIVE_OK || filter(writer) != ARCHIVE_OK ||
      archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    // The message belongs to the writer, so it is copied before the writer is freed. Returning it
    // as the contents makes the caller's comparison fail with the reason in view.
    std::string error = archive_error_string(writer) ? archive_error_string(writer) : "?";
    archive_write_free(writer);
    return "write setup failed: " + error;
  }
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "Data/notes.txt");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // The size must be set before the header is written, because a tar header stores it ahead of the
  // data.
  archive_entry_set_size(entry, static_cast<la_int64_t>(kText.size()));
  archive_write_header(writer, entry);
  archive_write_data(writer, kText.data(), kText.size());
  archive_entry_free(entry);
  // Closing flushes what the compressor still holds and writes the trailing parts of the archive,
  // so used is final only after this call.
  archive_write_close(writer);
  archive_write_free(writer);

  archive* reader = archive_read_new();
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  std::string contents;
  archive_entry* read = nullptr;
  if (archive_read_open_memory(reader, buffer.data(), used) == ARCHIVE_OK &&
      archive_read_next_header(reader, &read) == ARCHIVE_OK) {
    // Path and data go into one string, so a single comparison checks both.
    contents = std::string(archive_entry_pathname(read)) + ":";
    char block[256];
    la_ssize_t got;
    // Zero means the end of the entry and a negative value an error. Both end the loop, and an
    // error leaves the contents short, so the comparison in the test fails.
    while ((got = archive_read_data(reader, block, sizeof block)) > 0)
      contents.append(block, static_cast<size_t>(got));
  } else {
    contents =
        std::string("read failed: ") + (archive_error_string(reader) ? archive_error_string(reader) : "?");
  }
  archive_read_free(reader);
  return contents;
}

TEST(Libarchive, EveryFilterAndZipRoundTrip) {
  std::printf("%s\n", archive_version_details());
  struct Case {
    const char* name;
    int (*format)(archive*);
    int (*filter)(archive*);
  };
  // zip and 7z compress inside the format and so take no outer filter. The tar rows share one
  // format and differ in the filter, which is where the codec comes in.
  const Case cases[] = {
      {"zip deflate", archive_write_set_format_zip, archive_write_add_filter_none},
      {"7z", archive_write_set_format_7zip, archive_write_add_filter_none},
      {"tar.gz", archive_write_set_format_pax_restricted, archive_write_add_filter_gzip},
      {"tar.bz2", archive_write_set_format_pax_restricted, archive_write_add_filter_bzip2},
      {"tar.xz", archive_write_set_format_pax_restricted, archive_write_add_filter_xz},
      {"tar.lzma", archive_write_set_format_pax_restricted, archive_write_add_filter_lzma},
      {"tar.lz", archive_write_set_format_pax_restricted, archive_write_add_filter_lzip},
      {"tar.zst", archive_write_set_format_pax_restricted, archive_write_add_filter_zstd},
      {"tar.lz4", archive_write_set_format_pax_restricted, archive_write_add_filter_lz4},
      {"tar.Z", archive_write_set_format_pax_restricted, archive_write_add_filter_compress},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the row's name says
  // which one it was.
  for (const Case& c : cases)
    EXPECT_EQ(archiveRoundTrip(c.format, c.filter), "Data/notes.txt:" + kText) << c.name;
}

TEST(Libarchive, ReadsXarThroughExpat) {
  archive* reader = archive_read_new();
  // Only the XAR reader is enabled, so no other format can claim the sample. Registration does not
  // return ARCHIVE_OK when libarchive was built without an XML parser, so that case stops here.
  ASSERT_EQ(archive_read_support_format_xar(reader), ARCHIVE_OK) << archive_error_string(reader);
  archive_entry* entry = nullptr;
  ASSERT_EQ(archive_read_open_memory(reader, kXarSample, sizeof kXarSample), ARCHIVE_OK);
  ASSERT_EQ(archive_read_next_header(reader, &entry), ARCHIVE_OK) << archive_error_string(reader);
  EXPECT_STREQ(archive_entry_pathname(entry), "Data/notes.txt");
  char block[256];
  la_ssize_t got = archive_read_data(reader, block, sizeof block);
  // A negative result becomes length 0, since casting it to size_t would ask for an enormous
  // string. One read is enough: the expected text is 34 bytes and the block holds 256.
  EXPECT_EQ(std::string(block, got > 0 ? static_cast<size_t>(got) : 0),
            "read from a XAR table of contents\n");
  archive_read_free(reader);
}

TEST(Curl, SchannelOnlyHttpAndHttps) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  std::printf("%s\n", curl_version());
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // ssl_version is null in a curl built without TLS, and building a std::string from null is
  // undefined, so this check must stop the test first.
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos);
  std::string protocols;
  // The list ends with a null pointer. Each name is followed by a space, hence the trailing one in
  // the expected text; an additional protocol such as ftp would make the comparison fail.
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols += std::string(*p) + " ";
  EXPECT_EQ(protocols, "http https ");
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0);
}

// curl's write callback: out is the pointer given as CURLOPT_WRITEDATA, and data is not
// NUL-terminated. Returning anything but the full byte count makes curl abort the transfer with a
// write error.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(Loopback, CurlFetchesFromAnHttplibServer) {
  httplib::Server server;
  server.Get("/probe", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kText, "text/plain");
  });
  // The system picks a free port, so the test cannot collide with another server. The port is
  // asserted before the thread starts, because a fatal assertion returns from the test, and
  // destroying a joinable thread ends the process.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // bind_to_any_port has the socket listening already: a connection waits
  // in its backlog until the server thread accepts it.

  CURL* curl = curl_easy_init();
  std::string body;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/probe";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The server is stopped and its thread joined before any assertion on the result, so a failed
  // fetch cannot leave the function with the thread still joinable.
  server.stop();
  serving.join();
  ASSERT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kText);
}

TEST(CryptoPP, Sha256KnownAnswer) {
  std::string digest;
  CryptoPP::SHA256 sha;
  // Passing true pumps the whole input through the chain inside the constructor, so digest is
  // complete on the next line. Each stage owns the one attached to it, which frees the objects
  // made with new; sha and digest are only referenced and must outlive the source. The false asks
  // the encoder for lowercase digits.
  CryptoPP::StringSource source(
      "abc", true,
      new CryptoPP::HashFilter(sha, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Isal, CrcKnownAnswer) {
  const char* check = "123456789";
  EXPECT_EQ(crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(check), 9), 0xCBF43926u);
  // Throughput beside zlib's CRC, for the record only.
  std::vector<unsigned char> block(64 << 20, 0x5a);
  // Returns the checksum and the rate of the second pass in units of 10^6 bytes: 67108864 bytes in
  // 0.01 s gives about 6711 MB/s.
  auto time = [&](auto&& crc) {
    crc();  // the first pass warms the caches and the code
    auto start = std::chrono::steady_clock::now();
    uint32_t value = crc();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair<uint32_t, double>(value, block.size() / seconds / 1e6);
  };
  auto isal = time([&] { return crc32_gzip_refl(0, block.data(), block.size()); });
  auto zlib =
      time([&] { return static_cast<uint32_t>(crc32(0, block.data(), static_cast<uInt>(block.size()))); });
  // Agreement with zlib extends the check from nine bytes to a long buffer; the speeds are printed
  // but not asserted.
  EXPECT_EQ(isal.first, zlib.first);
  std::printf("crc32 of 64 MiB: isa-l %.0f MB/s, zlib %.0f MB/s\n", isal.second, zlib.second);
}

TEST(Libtorrent, HashesThroughTheSystemAndOpensALoopbackSession) {
  std::printf("libtorrent %s\n", lt::version());
  EXPECT_EQ(std::string(lt::version()).rfind("2.0.8", 0), 0u);
  lt::hasher sha1("abc", 3);
  EXPECT_EQ(lt::aux::to_hex(sha1.final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  lt::hasher256 sha256("abc", 3);
  EXPECT_EQ(lt::aux::to_hex(sha256.final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  lt::settings_pack settings;
  // Peer discovery and port mapping are switched off and the listen address is loopback with port
  // 0, so the session stays on this machine and takes whichever port is free.
  settings.set_bool(lt::settings_pack::enable_dht, false);
  settings.set_bool(lt::settings_pack::enable_lsd, false);
  settings.set_bool(lt::settings_pack::enable_upnp, false);
  settings.set_bool(lt::settings_pack::enable_natpmp, false);
  settings.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  settings.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  settings.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
  lt::session_params params(settings);
  lt::session session(std::move(params));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The session opens its socket on its own thread, and listen_port reads 0 until then. The loop
  // gives up after 60 s and leaves the failure to the check that follows.
  while (session.listen_port() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(session.listen_port(), 0);
  EXPECT_FALSE(session.is_dht_running());
}

// The mingw-w64 headers and GCC's each define std::max_align_t, 8 and 16
// bytes aligned on 32-bit x86, and which one a file gets depends on the
// order of its includes. libtorrent sizes its handler storage by it, so
// files that disagree lay out its connection classes differently.
// The toolchain file force-includes <stddef.h> so that every file gets the
// same one.
TEST(Toolchain, OneMaxAlignTInEveryFile) { EXPECT_EQ(alignof(std::max_align_t), maxAlignSeenAfterCstdint()); }

// A few-piece torrent fetched from a loopback HTTP web seed: the path the
// launcher downloads through, and the one a layout disagreement between
// libtorrent's own files breaks (its web seed connections then never ask
// for a piece).
TEST(Libtorrent, DownloadsFromALoopbackWebSeed) {
  namespace fs = std::filesystem;
  // The clock count in the name keeps separate runs out of each other's folders.
  fs::path root =
      fs::temp_directory_path() /
      ("windows-deps-check-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(root);
  fs::create_directories(root / "seed");
  std::string payload;
  // Writes 0,7919,15838, and so on until the text reaches 70000 bytes. The numbers keep growing,
  // so the pieces differ, and at 16384 bytes each the payload makes five of them.
  for (int i = 0; payload.size() < 70000; ++i) payload += std::to_string(i * 7919) + ',';
  {
    // The inner scope closes the file, so its full length is on disk before add_files reads the
    // size and the pieces are hashed. The server answers from the string in memory, not from this
    // file.
    std::ofstream out(root / "seed" / "payload.bin", std::ios::binary);
    out << payload;
  }

  httplib::Server server;
  server.Get("/payload.bin", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(payload, "application/octet-stream");  // httplib answers Range requests
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  lt::file_storage files;
  lt::add_files(files, (root / "seed" / "payload.bin").string());
  lt::create_torrent maker(files, 16 * 1024, lt::create_torrent::v1_only);
  // For a URL ending in a slash libtorrent appends the file's name, which gives the /payload.bin
  // route registered above.
  maker.add_url_seed("http://127.0.0.1:" + std::to_string(port) + "/");
  // The path is the folder holding the file, since names in the file storage are relative to it.
  // Hashing must come before generate, which puts the hashes into the torrent.
  lt::set_piece_hashes(maker, (root / "seed").string());
  std::vector<char> encoded;
  lt::bencode(std::back_inserter(encoded), maker.generate());
  auto info = std::make_shared<lt::torrent_info>(encoded, lt::from_span);
  ASSERT_GE(info->num_pieces(), 4);

  lt::settings_pack settings;
  settings.set_bool(lt::settings_pack::enable_dht, false);
  settings.set_bool(lt::settings_pack::enable_lsd, false);
  settings.set_bool(lt::settings_pack::enable_upnp, false);
  settings.set_bool(lt::settings_pack::enable_natpmp, false);
  settings.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  settings.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  settings.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.1");
  settings.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
  bool finished = false;
  std::string errors;
  {
    lt::session session{lt::session_params(settings)};
    lt::add_torrent_params torrent;
    torrent.ti = info;
    // Kept apart from the seed folder: there libtorrent would find the complete file and finish
    // without fetching anything.
    torrent.save_path = (root / "download").string();
    session.add_torrent(std::move(torrent));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      // Returns as soon as an alert is waiting; the 500 ms limit only ensures that the deadline is
      // looked at again when nothing happens.
      session.wait_for_alert(std::chrono::milliseconds(500));
      std::vector<lt::alert*> alerts;
      session.pop_alerts(&alerts);
      // Alerts stay valid only until the next pop_alerts, so their messages are copied out here.
      // Errors alone do not fail the test; they are shown if the download never finishes.
      for (lt::alert* alert : alerts) {
        if (lt::alert_cast<lt::torrent_finished_alert>(alert)) finished = true;
        if (alert->category() & lt::alert_category::error) errors += alert->message() + "\n";
      }
    }
  }  // the session, its web seed connections with it, goes before the server
  server.stop();
  serving.join();
  EXPECT_TRUE(finished) << "no torrent_finished_alert within 120 s; errors:\n" << errors;
  std::ifstream in(root / "download" / "payload.bin", std::ios::binary);
  std::string fetched((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Windows does not delete a file that is still open, so the stream is closed before the folder
  // is removed.
  in.close();
  // Comparing inside EXPECT_TRUE reports just the two sizes on a mismatch, where EXPECT_EQ would
  // print both 70 KB strings.
  EXPECT_TRUE(fetched == payload) << "downloaded " << fetched.size() << " of " << payload.size() << " bytes";
  std::error_code ignored;
  // The error_code overload does not throw on a file system error, so a leftover folder cannot
  // fail the test.
  fs::remove_all(root, ignored);
}

}  // namespace
