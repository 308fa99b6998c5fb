#pragma once
// The MP3 files of every served mod by content hash and by path relative to the mod's
// "data_static" folder: how a member finds the file a host announced.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "discovery/monitored_mod.h"

namespace corvane {

struct AudioAsset {
  std::string Hash;          ///< SHA-256 of the content, 64 lower-case hex digits
  std::string RelativePath;  ///< "/"-separated, relative to the mod's "data_static", case as on disk
  std::string FullPath;      ///< the path played
  std::string ModName;
  bool operator==(const AudioAsset&) const = default;
};

/// SHA-256 of the file's bytes, streamed (never the whole file in memory).
Result<std::string> hashFileSHA256(const std::string& path);

/// Replaces the first entry with the asset's hash (ignoring case), else appends.
std::vector<AudioAsset> appendOrReplaceAudioAsset(std::vector<AudioAsset> list, const AudioAsset& asset);

/// Thread-safe; its mutex is a leaf (held for map access only, never while hashing).
class AssetIndex {
 public:
  /// Hashes every "*.mp3" (any case) under each mod's "data_static", in lexical order,
  /// not following links to folders; unreadable parts are skipped. `onFile` runs for
  /// every MP3 found, indexed or not (the PCM warm-up).
  void build(const std::vector<MonitoredMod>& mods,
             const std::function<void(const std::string& fullPath)>& onFile = {});
  /// Indexes one file of `mod`.
  Result<AudioAsset> registerAssetPath(const std::string& fullPath, const MonitoredMod& mod);
  /// The same, hashing first (a host mod plays a file: it is hashed again every time).
  Result<AudioAsset> resolveHostAsset(const MonitoredMod& mod, const std::string& fullPath);
  /// By hash first, else by relative path when exactly one content has it.
  std::optional<AudioAsset> findAssetForPlayback(const std::string& assetHash, const std::string& relativePath);
  size_t size();

 private:
  void storeLocked(const AudioAsset& asset);
  std::mutex mu_;
  std::map<std::string, AudioAsset> assetsByHash_;                       // lower-case hash
  std::map<std::string, std::vector<AudioAsset>> assetsByRelativePath_;  // lower-case path
};

}  // namespace corvane
