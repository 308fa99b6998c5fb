#include "sessions/asset_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/debug_switch.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "lib/crypto/sha256.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashReadBytes = 64 * 1024;

std::string dataStaticDir(const MonitoredMod& mod) { return joinPath({mod.ModRootPath, "data_static"}); }

/// `fullPath` relative to `base`, "/"-separated, worked out on the cleaned texts alone
/// (a file outside `base` gets "../" parts).
Result<std::string> relativePath(const std::string& base, const std::string& fullPath) {
  const fs::path from(cleanPath(base));
  const fs::path to(cleanPath(fullPath));
  const fs::path relative = to.lexically_relative(from);
  if (relative.empty()) {
    return Error{"Rel: can't make " + fullPath + " relative to " + base};
  }
  return relative.generic_string();
}

bool hasMp3Extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && equalsIgnoringCase(std::string_view(name).substr(dot), ".mp3");
}

/// Every file below `dir` whose name ends in ".mp3" (any case), folders in lexical
/// order, links to folders not followed; what cannot be read is skipped.
void walkMp3Files(const std::string& dir, const std::function<void(const std::string&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const fs::directory_iterator end{}; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      walkMp3Files(path, visit);
    } else if (hasMp3Extension(name)) {
      visit(path);
    }
  }
}

}  // namespace

Result<std::string> hashFileSHA256(const std::string& path) {
  // Non-blocking open and a type check: a FIFO named like an MP3 would otherwise hold
  // start-up (the index is built before the relay loops run) until someone writes to it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error{"open " + path + ": " + errnoText(errno)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error{"read " + path + ": " + errnoText(errno)};
  if (!S_ISREG(info.st_mode)) return Error{"read " + path + ": not a regular file"};
  auto digest = lib::Sha256::create();
  if (!digest) return digest.error();
  std::vector<unsigned char> buffer(kHashReadBytes);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"read " + path + ": " + errnoText(errno)};
    }
    if (n == 0) break;
    if (auto error = digest->update(buffer.data(), static_cast<size_t>(n))) return *error;
  }
  return digest->finishHex();
}

std::vector<AudioAsset> appendOrReplaceAudioAsset(std::vector<AudioAsset> list, const AudioAsset& asset) {
  for (auto& entry : list) {
    if (equalsIgnoringCase(entry.Hash, asset.Hash)) {
      entry = asset;
      return list;
    }
  }
  list.push_back(asset);
  return list;
}

void AssetIndex::build(const std::vector<MonitoredMod>& mods,
                       const std::function<void(const std::string& fullPath)>& onFile) {
  for (const auto& mod : mods) {
    walkMp3Files(dataStaticDir(mod), [&](const std::string& path) {
      auto asset = registerAssetPath(path, mod);
      if constexpr (isDebug) {
        if (asset) {
          logf("Audio Session: Indexed asset {} ({})\n", asset->RelativePath, mod.Name);
        } else {
          logf("Audio Session: Failed to index {}: {}\n", path, asset.error().message);
        }
      }
      // Decoding starts for every file found, indexed or not.
      if (onFile) onFile(path);
    });
  }
}

Result<AudioAsset> AssetIndex::registerAssetPath(const std::string& fullPath, const MonitoredMod& mod) {
  auto relative = relativePath(dataStaticDir(mod), fullPath);
  if (!relative) return relative.error();
  auto hash = hashFileSHA256(fullPath);
  if (!hash) return hash.error();
  AudioAsset asset{*hash, *relative, fullPath, mod.Name};
  std::lock_guard lock(mu_);
  storeLocked(asset);
  return asset;
}

Result<AudioAsset> AssetIndex::resolveHostAsset(const MonitoredMod& mod, const std::string& fullPath) {
  // Hashed on every call: a file changed since start-up is indexed under its new hash.
  auto hash = hashFileSHA256(fullPath);
  if (!hash) return hash.error();
  auto relative = relativePath(dataStaticDir(mod), fullPath);
  if (!relative) return relative.error();
  AudioAsset asset{*hash, *relative, fullPath, mod.Name};
  std::lock_guard lock(mu_);
  storeLocked(asset);
  return asset;
}

std::optional<AudioAsset> AssetIndex::findAssetForPlayback(const std::string& assetHash,
                                                           const std::string& relativePath) {
  std::lock_guard lock(mu_);
  if (!assetHash.empty()) {
    auto byHash = assetsByHash_.find(asciiLowered(assetHash));
    if (byHash != assetsByHash_.end()) return byHash->second;
  }
  // A path is only trusted when exactly one content is known under it.
  auto byPath = assetsByRelativePath_.find(asciiLowered(relativePath));
  if (byPath != assetsByRelativePath_.end() && byPath->second.size() == 1) return byPath->second.front();
  return std::nullopt;
}

size_t AssetIndex::size() {
  std::lock_guard lock(mu_);
  return assetsByHash_.size();
}

void AssetIndex::storeLocked(const AudioAsset& asset) {
  assetsByHash_[asciiLowered(asset.Hash)] = asset;
  auto& list = assetsByRelativePath_[asciiLowered(asset.RelativePath)];
  list = appendOrReplaceAudioAsset(std::move(list), asset);
}

}  // namespace corvane
