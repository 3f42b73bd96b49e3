// popuphost.h - what the pop-up video window and its control pane need from
// the rest of the client, as replaceable hooks.
//
// The main window fills these (see popupwiring.h); tests fill them with
// their own cameras, requests and message capture. Every hook may be empty:
// an empty look-up finds nothing and an empty action does nothing, except
// Sleep, which falls back to the client clock's SleepMs.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

class QListWidget;
class TZRCamera;

namespace tessel {

struct TPopupHost {
  // The main window's camera look-ups.
  std::function<TZRCamera*(const std::string& id, int channel)> GetCamera;
  std::function<bool(const std::string& id)> CheckIDIsPreconnect;

  // The cloud's alarm message list: the first page of a local day up to its
  // end, or the page before pageTime. The reply comes back through
  // TfrmDevControl::UpdateMessage.
  std::function<void(const std::string& id, std::chrono::year_month_day day)> GetMessageFirst;
  std::function<void(const std::string& id, std::chrono::year_month_day day, int64_t pageTime)> GetMessageNext;

  // Talk: the main window's call-state update and push-to-talk flag.
  std::function<void(int status, const std::string& id)> UpdateAudio;
  std::function<void(bool on)> SetSendAudio;

  // A group rotation runs: give the camera of the current group whose ID is
  // oldId back to its tile (opening the given stream there), and take the one
  // whose ID is newId off its tile. Empty when the main window has no rotation.
  std::function<bool()> RotationRunning;
  std::function<void(const std::string& oldId, int stream)> RotationGiveBack;
  std::function<void(const std::string& newId)> RotationTake;

  // The face labelling dialog for a face alarm's message and picture file.
  std::function<void(const nlohmann::json& message, const std::filesystem::path& picture)> ShowFaceSetup;
  // Closes the face labelling dialog after a store (busy cover hidden first).
  std::function<void()> CloseFaceSetup;

  // A modal message box with a language text.
  std::function<void(const QString& text)> ShowMessage;
  // Opens a folder in the system's file browser.
  std::function<void(const std::filesystem::path& folder)> OpenFolder;
  // Starts the download of an alarm picture into a list item (the object
  // storage's thumbnail downloader when empty).
  std::function<void(const std::string& url, const std::filesystem::path& file, QListWidget* list, int index)>
      StartThumbDownload;
  // The short pauses between worker requests.
  std::function<void(int ms)> Sleep;

  // The program's folder: logo_bg.bmp, alarm pictures, downloads.
  std::filesystem::path programFolder;
};

}  // namespace tessel
