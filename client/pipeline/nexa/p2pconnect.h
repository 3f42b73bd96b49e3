// p2pconnect.h - one connector per device over the NexaClient SDK, and the
// manager that finds them.
//
// A device (a camera, or a recorder with several channels) is reached through
// one SDK handle that all of its cameras share. TNexaConnector owns that
// handle for one device identifier: it opens it, signs in once, serialises the
// device's SDK requests on its lock, counts failed connects, remembers a wrong
// password and hands the SDK's callbacks to the device's camera workers, which
// it knows only as clients (connectorclient.h).
//
// The handle stays open while any camera of the device is attached: a
// camera that leaves (it disconnects, its watchdog fires, it connects to
// another device) takes only its own streams, playback and talk call with it,
// and the device's other cameras go on undisturbed; the last one to leave
// closes the handle. A stream that several attached cameras have open stays
// open on the device until the last of them closes it.
//
// Failed connects are counted per device. From the third in a row on, the
// device counts as offline: the connector lets one real attempt through per
// retry pause (RetryPauseMs, growing to a minute) and refuses the attempts
// in between, however many of the device's cameras keep trying.
//
// Locks: a connector's FLock, then GlobalSdkLock, never the other way round.
// The camera list has a lock of its own (FListLock) that is held only to read
// or change the list, never across a call out; callbacks pick the cameras they
// deliver to under it and deliver after releasing it. Every SDK callback
// enters its connector through a gate (p2pconnect.cpp) whose lock is held
// only to count the callbacks running on a connector.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectorclient.h"
#include "nexasdk.h"

// Around creating and closing SDK handles and finding connectors.
extern std::recursive_mutex GlobalSdkLock;
// Shared by all workers: the next worker's thread index, and the connect stagger (ms).
extern std::atomic<int> ThreadIndexCounter;
extern std::atomic<int> ConnectDelay;

// The pause after the n-th failed connect or sign-in in a row: 3 s after the
// first three; from the fourth on the device counts as offline and the pause
// doubles from 5 s up to one minute, so a device away for long is tried once
// a minute and one that comes back is found within a minute.
constexpr int64_t kRetryPauseMs = 3000;
constexpr int kFailuresUntilOffline = 3;
constexpr int64_t kOfflineFirstPauseMs = 5000;
constexpr int64_t kOfflineMaxPauseMs = 60000;
int64_t RetryPauseMs(int failures);

class TNexaConnector {
 public:
  explicit TNexaConnector(const std::string& id);
  // Closes the handle if it is still open and waits for the SDK's callbacks
  // that are still running on this connector: the SDK's threads end on
  // their own, unjoined, and may still be inside a callback after
  // nexa_close has returned. A callback that comes for a connector that is
  // gone is dropped.
  ~TNexaConnector();
  TNexaConnector(const TNexaConnector&) = delete;
  TNexaConnector& operator=(const TNexaConnector&) = delete;

  // 0 connected; -1 refused (the device is offline and its retry pause has
  // not passed, see RetryAtMs) or an address without a port part; else the
  // SDK's failure code.
  int Connect(TNexaConnectorClient* camera);
  // 0 signed in; -20 wrong password. A password the device refused is
  // answered -20 again without asking the device, unless askAgain (the
  // operator asks for it again); another password is tried on the device.
  int login(const std::string& user, const std::string& password, TNexaConnectorClient* camera, bool askAgain = false);
  int ptz_ctrl(int channel, int action, int param1, int param2);
  // The camera holds the stream from open_stream until close_stream or
  // close; the device is asked to close it only once no attached camera
  // holds it (0 then, without an SDK call).
  int open_stream(int channel, int stream, TNexaConnectorClient* camera);
  int close_stream(int channel, int stream, TNexaConnectorClient* camera);
  nexa_search_t rec_find_file_start(int channelCount, const uint8_t* channels, int64_t start, int64_t end, int type);
  nexa_playback_t rec_play_start2(int channelCount, const uint8_t* channels, int64_t start, int64_t end, int type,
                                  int openType);
  int vop2p_call(int channel);
  int vop2p_hangup();
  int remote_setup(const char* data, int count, TNexaConnectorClient* camera);
  // Detaches the camera and closes the streams only it held; the handle is
  // closed when no camera stays attached.
  void close(TNexaConnectorClient* camera);
  // What a camera that leaves started on the handle `on`: its playback is
  // stopped and, with hangup, its talk call ended - unless that handle is
  // closed or replaced already (which ended both).
  void EndOnHandle(nexa_handle_t on, nexa_playback_t playback, bool hangup, TNexaConnectorClient* camera);
  void ResetConnect();

  bool IsConnected() const { return FIsConnect.load(); }
  // Also clears IsConnected of every attached camera.
  void SetIsConnected(bool value);
  bool IsLogin() const { return FIsLogin.load(); }
  bool ErrorPwd() const { return FErrorPwd.load(); }
  int ConnectFailCount() const { return FConnectFailCount.load(); }
  // While the device is offline: the clock time (NowMs) from which the
  // next real attempt is let through; 0 otherwise.
  int64_t RetryAtMs() const;
  const std::string& ID() const { return FID; }
  std::string Caption() const;
  void SetCaption(const std::string& caption);
  // The SDK handle (null while closed).
  nexa_handle_t p2p() const { return FP2p.load(); }

  // The attached cameras in list order; AddCamera keeps one entry per
  // thread index.
  void AddCamera(TNexaConnectorClient* camera);
  std::vector<TNexaConnectorClient*> Cameras();

  // Remote set-ups of one device never overlap: an exchange holds this
  // lock from sending until its reply or time-out, and EndRemoteSetup
  // detaches the camera so that a late reply is dropped.
  std::mutex& SetupLock() { return FSetupLock; }
  void EndRemoteSetup(TNexaConnectorClient* camera);

  // Talk audio, sent without FLock. Sends only while `handle` is still the
  // connector's open handle; close() waits for a send in progress, so no
  // block ever goes to a closed handle. The SDK's result, or -7 when the
  // handle was closed.
  int SendTalk(nexa_handle_t handle, const void* block, int size);

  // Callback routing (the SDK's threads).
  void DoDisconnect(int reason);
  void DoFrame(bool playback, int frameType, const void* data, int size, uint32_t channel, int64_t timestamp, int width,
               int height, int sampleRate, int sampleWidth, int sampleChannels, uint32_t genTime, const char* codec);
  void DoTalkResult(int result);
  void DoRemoteSetup(const char* data, int length);

 private:
  void EnterLock(const std::string& text);
  void LeaveLock(const std::string& text);
  std::string PrefixOf(TNexaConnectorClient* camera) const;
  // Picks the cameras for a callback and marks them busy until Release.
  std::vector<TNexaConnectorClient*> Pick(const std::function<bool(TNexaConnectorClient*)>& match);
  static void Release(const std::vector<TNexaConnectorClient*>& cameras);
  int ConnectLocked(TNexaConnectorClient* camera, const std::string& title);
  // Closes the handle (under FLock and GlobalSdkLock); its streams go with it.
  void CloseHandleLocked(const std::string& who);
  // Forgets the camera's streams; those nobody else holds are closed on
  // the device (under FLock).
  void ReleaseStreamsLocked(TNexaConnectorClient* camera);

  const std::string FID;
  std::atomic<nexa_handle_t> FP2p{nullptr};
  std::recursive_mutex FLock;
  std::mutex FListLock;  // guards FCameraList, FCurrentCamera, FCaption
  std::vector<std::pair<std::string, TNexaConnectorClient*>> FCameraList;
  TNexaConnectorClient* FCurrentCamera = nullptr;
  std::string FCaption;
  std::atomic<bool> FIsConnect{false};
  std::atomic<int> FConnectFailCount{0};
  std::atomic<bool> FIsLogin{false};
  std::atomic<bool> FErrorPwd{false};
  std::string FErrorPwdText;            // the password refused (under FLock)
  std::atomic<int64_t> FLastFailMs{0};  // NowMs of the last failed real attempt
  // The streams open on the handle, by (channel, stream), with the cameras
  // that hold them (under FLock).
  std::map<std::pair<int, int>, std::vector<TNexaConnectorClient*>> FStreams;
  std::atomic<int> FCurrentChannel{-1};
  std::mutex FSetupLock;
  std::shared_mutex FSendLock;  // shared by a talk send, exclusive around closing the handle
};

class TNexaConnectorManager {
 public:
  TNexaConnectorManager() = default;
  TNexaConnectorManager(const TNexaConnectorManager&) = delete;
  TNexaConnectorManager& operator=(const TNexaConnectorManager&) = delete;
  // Ends every connector (see ~TNexaConnector); ConnectorManager no longer
  // names this one afterwards.
  ~TNexaConnectorManager();

  // The device's connector (made on first use; identifiers compare
  // without regard to letter case), with the camera attached to it.
  TNexaConnector* GetConnector(const std::string& id, TNexaConnectorClient* camera);
  // Looks a connector up without creating or attaching (null when none).
  TNexaConnector* Find(const std::string& id);

 private:
  std::map<std::string, std::unique_ptr<TNexaConnector>> FConnectorList;  // key: upper-case identifier
};

extern TNexaConnectorManager* ConnectorManager;

// Start-up of the device layer: nexa_init with the callback table (through
// NexaSdk()), then the manager. Safe to call again (a test that installs
// another SDK table calls it to hand that table the callbacks). The decoder
// library is started by the program (InitZRMedia), not here.
void P2PConnectStartup();

// The callback table given to nexa_init.
const nexa_callbacks_s& NexaCallbacks();

// The message of a caught exception, for trace lines.
std::string ExceptionText(std::exception_ptr e);

// The global lock's helpers, with their trace lines.
void GlobalEnter(const std::string& who);
void GlobalLeave(const std::string& who);
