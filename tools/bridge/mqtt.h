// A small MQTT 5 client over libmosquitto for the bridge: one connection, kept up by a network
// thread of its own that reconnects after any loss with a growing delay (100 ms to 2 s).
//
// Sessions are persistent: clean start off and a session expiry of one day, under the caller's
// stable client id, so that a broker that restarts with persistence on, or a client that comes
// back, finds its subscriptions and its queued QoS 1 messages again.
//
// Callbacks run on the network thread, one at a time; they may call Publish and Subscribe.
// Publish, Subscribe and Connected may be called from any thread.
// The password is handed to libmosquitto and never kept by this class, printed or logged.
#ifndef IPCBLOCKS_TOOLS_BRIDGE_MQTT_H_
#define IPCBLOCKS_TOOLS_BRIDGE_MQTT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "bridge/wire.h"

struct mosquitto;
struct mosquitto_message;

namespace ipcb {
namespace bridge {

struct MqttOptions {
  std::string client_id;  // empty: a random one, and then the session is clean
  int keepalive_s = 30;
  std::string user, password;                     // no user: anonymous
  std::string cafile, capath, certfile, keyfile;  // mqtts:// only; no CA file or path: the system's
  uint32_t session_expiry_s = 86400;
};

class MqttClient {
 public:
  // Connection came up (session_present: the broker still had this client's session).
  std::function<void(bool session_present)> on_connect;
  // Connection went down (rc: libmosquitto's reason, 0 after our own Stop).
  std::function<void(int rc)> on_disconnect;
  // A QoS 1 publish was acknowledged; reason: the broker's MQTT 5 reason code (>= 0x80 refused).
  std::function<void(int mid, int reason)> on_publish;
  std::function<void(mosquitto_message const& m)> on_message;
  // A subscription was answered; granted: the QoS granted, or the reason code (>= 0x80) refused.
  std::function<void(int granted)> on_subscribe;
  // A connection attempt failed (text: why, without secrets).
  std::function<void(std::string const& text)> on_connect_failed;

  MqttClient(Endpoint const& where, MqttOptions const& options);
  ~MqttClient();  // Stop()
  MqttClient(MqttClient const&) = delete;
  MqttClient& operator=(MqttClient const&) = delete;

  // Sets the options up and starts the network thread. False with *why when libmosquitto
  // refuses an option (a missing TLS file, ...).
  bool Start(std::string* why);
  // Disconnects and joins the network thread. Idempotent.
  void Stop();

  bool Connected() const { return connected_.load(); }
  // Counts the connections made so far.
  uint64_t Connections() const { return connections_.load(); }

  // A libmosquitto result (MOSQ_ERR_SUCCESS = 0); *mid receives the message id.
  int Publish(std::string const& topic, void const* data, size_t n, int qos, bool retain, int* mid);
  int Subscribe(std::string const& topic, int qos);

  static std::string ErrorText(int rc);

 private:
  static void OnConnect(mosquitto*, void* self, int rc, int flags, void const* props);
  void Run();

  Endpoint where_;
  MqttOptions options_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connections_{0};
};

}  // namespace bridge
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_BRIDGE_MQTT_H_
