// The manager's asset index and server clock: both are leaves with locks of their own,
// so these forward without `mu_`.
#include "sessions/audio_session_manager.h"

namespace corvane {

void AudioSessionManager::buildAssetIndex(const std::vector<MonitoredMod>& mods) {
  // Nothing is decoded ahead: a file decodes while it plays, and a synced start
  // prepares its own file when it is scheduled.
  assets_.build(mods);
}

Result<AudioAsset> AudioSessionManager::resolveHostAsset(const MonitoredMod& mod, const std::string& fullPath) {
  return assets_.resolveHostAsset(mod, fullPath);
}

std::optional<AudioAsset> AudioSessionManager::findAssetForPlayback(const std::string& assetHash,
                                                                    const std::string& relativePath) {
  return assets_.findAssetForPlayback(assetHash, relativePath);
}

void AudioSessionManager::updateServerTime(int64_t serverNowMs) { clock_.updateServerTime(serverNowMs); }

int64_t AudioSessionManager::currentEstimatedServerMs() { return clock_.currentEstimatedServerMs(); }

int64_t AudioSessionManager::localTimeFromServerMs(int64_t serverMs) { return clock_.localTimeFromServerMs(serverMs); }

int64_t AudioSessionManager::localNowMs() { return clock_.localNowMs(); }

}  // namespace corvane
