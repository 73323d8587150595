// PlayerSettings: the player's own choices, kept in "launcher/player.cfg"
// (INI) apart from the operator's launcher/operator.cfg, which the player
// never needs to touch: the download and upload limits of everything the
// launcher transfers (the torrent session and every HTTP fetch together).
//
// A missing file or key gives the defaults (no limit) silently; a file that
// cannot be read or parsed, a malformed value or an unknown key gives the
// default of what it concerns and one diagnostics line beginning
// "player.cfg: ", as OperatorSettings does. savePlayerSettings writes the
// whole file durably (a temporary beside it, flushed, renamed over it, the
// folder flushed), so a crash leaves the old or the new settings.
//
// Called by the engine (launcherLogicThread: read when it is built, written
// when the player changes a limit) on whatever thread calls it; stateless,
// any thread, but two saves of the same path must not run at once (the
// engine serialises its own).
#ifndef LAUNCHER_OPTIONS_PLAYER_SETTINGS_H
#define LAUNCHER_OPTIONS_PLAYER_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

struct PlayerSettings {
  int64_t downloadKiBs = 0;  // limits.download_kib_s; 0 = no limit
  int64_t uploadKiBs = 0;    // limits.upload_kib_s; 0 = no limit

  // The largest limit taken: just under 2 GiB/s, so that a limit in bytes
  // per second still fits the torrent session's int settings.
  static constexpr int64_t kMaxKiBs = 2097151;

  bool operator==(const PlayerSettings&) const = default;
};

// Reads path (defaults for whatever is missing or malformed; the lines of
// problems are appended to diagnostics when it is not null).
PlayerSettings loadPlayerSettings(const std::string& path, std::vector<std::string>* diagnostics);

// Writes settings to path atomically and durably. Values outside 0 to
// kMaxKiBs are refused. False with the cause in error (when not null);
// the previous file is then unchanged.
bool savePlayerSettings(const std::string& path, const PlayerSettings& settings, std::string* error);

#endif  // LAUNCHER_OPTIONS_PLAYER_SETTINGS_H
