// connectorclient.h - what a device's connector sees of a camera worker
// attached to it.
//
// The connector (p2pconnect.h) keeps a list of these and hands them what
// the SDK delivers for the device; the camera worker (TNexaCamera,
// unitnexa.h) implements it. The connector never starts work of its own in a
// client: each call below returns after a short hand-over.
//
// Threads: the SDK's callback threads call the Do... methods, Wake and
// SetIsConnectedFlag; the connector's callers (the worker's thread, the UI
// thread for PTZ, a test) read ThreadIndex, Channel and OSDString. Every
// delivery is bracketed by CallbackEnter and CallbackLeave, taken while the
// connector's camera list lock is held, so a worker that is being destroyed
// waits for deliveries already under way.
#pragma once

#include <cstdint>
#include <string>

class TNexaConnectorClient {
 public:
  TNexaConnectorClient() = default;
  TNexaConnectorClient(const TNexaConnectorClient&) = delete;
  TNexaConnectorClient& operator=(const TNexaConnectorClient&) = delete;

  // ---- any thread
  // The client's key in the connector's list; never changes.
  virtual int ThreadIndex() const = 0;
  // The device channel whose frames and talk results the client takes.
  virtual int Channel() const = 0;
  // The title the connector's trace lines name the client by.
  virtual std::string OSDString() const = 0;

  // ---- the SDK's callback threads (and the connector's SetIsConnected)
  // The device's connection was lost (false).
  virtual void SetIsConnectedFlag(bool v) = 0;
  // A live, or a playback, frame of the client's channel.
  virtual void DoRecvFrame(int frame_type, const void* frame, int frame_size, uint32_t channel, int64_t time_stamp,
                           int width, int height, int sample_rate, int sample_width, int sample_channels,
                           const char* enc) = 0;
  virtual void DoRecvRecFrame(int frame_type, const void* frame, int frame_size, uint32_t channel, int64_t time_stamp,
                              int width, int height, int sample_rate, int sample_width, int sample_channels,
                              uint32_t gen_time, const char* enc) = 0;
  // The result of the talk call placed on the client's channel.
  virtual void DoCallResult(int rt) = 0;
  // The device's answer to the remote set-up the client sent last.
  virtual void DoRemoteSetupResult(const char* data, int length) = 0;
  // Makes the client's own thread look at its state at once.
  virtual void Wake() = 0;
  // Around every delivery (under the connector's list lock, and released
  // after the delivery).
  virtual void CallbackEnter() = 0;
  virtual void CallbackLeave() = 0;

 protected:
  // Never deleted through this interface.
  ~TNexaConnectorClient() = default;
};
