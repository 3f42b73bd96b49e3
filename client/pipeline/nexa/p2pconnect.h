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

  // 0 connected; -1 refused (three failures) or an address without a port
  // part; else the SDK's failure code.
  int Connect(TNexaConnectorClient* camera);
  // 0 signed in; -20 wrong password (remembered for the rest of the run).
  int login(const std::string& user, const std::string& password, TNexaConnectorClient* camera);
  int ptz_ctrl(int channel, int action, int param1, int param2);
  int open_stream(int channel, int stream, TNexaConnectorClient* camera);
  int close_stream(int channel, int stream, TNexaConnectorClient* camera);
  nexa_search_t rec_find_file_start(int channelCount, const uint8_t* channels, int64_t start, int64_t end, int type);
  nexa_playback_t rec_play_start2(int channelCount, const uint8_t* channels, int64_t start, int64_t end, int type,
                                  int openType);
  int vop2p_call(int channel);
  int vop2p_hangup();
  int remote_setup(const char* data, int count, TNexaConnectorClient* camera);
  void close(TNexaConnectorClient* camera);
  void ResetConnect();

  bool IsConnected() const { return FIsConnect.load(); }
  // Also clears IsConnected of every attached camera.
  void SetIsConnected(bool value);
  bool IsLogin() const { return FIsLogin.load(); }
  bool ErrorPwd() const { return FErrorPwd.load(); }
  int ConnectFailCount() const { return FConnectFailCount.load(); }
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
  void CloseHandleLocked(const std::string& who);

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
