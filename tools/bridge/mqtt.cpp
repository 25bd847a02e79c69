/*
 * Keeps one MQTT session alive from a single network thread. Start creates and configures the
 * libmosquitto handle, registers the callbacks and launches Run, which connects, pumps the network
 * loop and backs off after a failure. Network events reach the caller's std::function members
 * through captureless lambdas that get the client back from the user pointer. The atomics stop_,
 * connected_ and connections_ carry state between that thread and the callers, and Stop joins the
 * thread before the handle is destroyed.
 */
#include "bridge/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace ipcb {
namespace bridge {
namespace {

// The library's global initialisation must run once per process, however many clients start, and
// on whichever thread.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// A key file with a pass phrase is not supported: refuse instead of letting OpenSSL prompt on
// the terminal.
int NoKeyPassword(char*, int, int, void*) { return 0; }

// Sleeps in 20 ms slices so that Stop need not wait out a long back-off: 100 ms is five slices,
// and 50 ms rounds up to three.
void Nap(std::atomic<bool> const& stop, uint32_t ms) {
  for (uint32_t slept = 0; slept < ms && !stop.load(); slept += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

MqttClient::MqttClient(Endpoint const& where, MqttOptions const& options)
    : where_(where), options_(options) {}

MqttClient::~MqttClient() { Stop(); }

std::string MqttClient::ErrorText(int rc) {
  // mosquitto_strerror would read errno for this code, which may have changed since the failure;
  // Run uses errno itself where it is still fresh.
  if (rc == MOSQ_ERR_ERRNO) return "system error";
  char const* text = mosquitto_strerror(rc);
  return text ? text : "error " + std::to_string(rc);
}

// The network thread reads the callback members without a lock, so set them before this call. On
// failure no thread runs, and Stop or the destructor releases the handle.
bool MqttClient::Start(std::string* why) {
  InitLibrary();
  bool const clean = options_.client_id.empty();
  // libmosquitto accepts a null id only together with a clean start.
  mosq_ = mosquitto_new(clean ? nullptr : options_.client_id.c_str(), clean, this);
  if (mosq_ == nullptr) {
    *why = "cannot create an MQTT client";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // A message goes out when published, not when Nagle's algorithm lets it.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Our own network thread: libmosquitto must lock its state for the callers of Publish.
  mosquitto_threaded_set(mosq_, true);
  if (!options_.user.empty()) {
    int const rc =
        mosquitto_username_pw_set(mosq_, options_.user.c_str(),
                                  options_.password.empty() ? nullptr : options_.password.c_str());
    // libmosquitto keeps its own copy.
    std::fill(options_.password.begin(), options_.password.end(), '\0');
    // Clearing only resets the length, hence the overwrite with zeros before it.
    options_.password.clear();
    if (rc != MOSQ_ERR_SUCCESS) {
      *why = "user name refused: " + ErrorText(rc);
      return false;
    }
  }
  if (where_.tls) {
    int rc;
    if (options_.cafile.empty() && options_.capath.empty()) {
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc == MOSQ_ERR_SUCCESS && !options_.certfile.empty()) {
        *why = "--cert needs --cafile (or --capath) with this libmosquitto";
        return false;
      }
    } else {
      // An unset path must arrive as null, since an empty string would be taken as a file name.
      auto const opt = [](std::string const& s) { return s.empty() ? nullptr : s.c_str(); };
      rc = mosquitto_tls_set(mosq_, opt(options_.cafile), opt(options_.capath),
                             opt(options_.certfile), opt(options_.keyfile), NoKeyPassword);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      *why = "TLS set-up refused (" + ErrorText(rc) + "): check --cafile, --cert and --key";
      return false;
    }
  }
  mosquitto_connect_v5_callback_set(
      mosq_, [](mosquitto* m, void* self, int rc, int flags, mosquitto_property const* props) {
        OnConnect(m, self, rc, flags, props);
      });
  mosquitto_disconnect_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int rc, mosquitto_property const*) {
        auto* c = static_cast<MqttClient*>(self);
        // Run also swaps this flag on a loop error, so whichever comes first reports the loss and
        // the other stays silent.
        bool const was = c->connected_.exchange(false);
        if (was && c->on_disconnect) c->on_disconnect(rc);
      });
  mosquitto_publish_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int mid, int reason, mosquitto_property const*) {
        auto* c = static_cast<MqttClient*>(self);
        if (c->on_publish) c->on_publish(mid, reason);
      });
  mosquitto_message_v5_callback_set(
      mosq_, [](mosquitto*, void* self, mosquitto_message const* m, mosquitto_property const*) {
        auto* c = static_cast<MqttClient*>(self);
        if (c->on_message && m != nullptr) c->on_message(*m);
      });
  mosquitto_subscribe_v5_callback_set(
      mosq_, [](mosquitto*, void* self, int, int n, int const* granted, mosquitto_property const*) {
        auto* c = static_cast<MqttClient*>(self);
        // Subscribe sends one topic at a time, so the first entry is the whole answer; an empty
        // answer counts as refused.
        if (c->on_subscribe) c->on_subscribe(n > 0 && granted != nullptr ? granted[0] : 0x80);
      });
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc, int flags, void const*) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    if (c->on_connect_failed) {
      char const* text = mosquitto_reason_string(rc);
      c->on_connect_failed(std::string("the broker refused the connection: ") +
                           (text ? text : std::to_string(rc)));
    }
    return;
  }
  // Set before the callback, so that Connected() is already true inside on_connect.
  c->connected_ = true;
  ++c->connections_;
  if (c->on_connect) c->on_connect((flags & 1) != 0);
}

void MqttClient::Run() {
  uint32_t delay_ms = 100;
  bool socket_up = false;
  uint64_t connections_before = 0;  // a socket that fails before its session came up
  mosquitto_property* props = nullptr;
  // Without a stable id no expiry is sent. The property list is reused for every connect and freed
  // when the loop ends.
  if (!options_.client_id.empty()) {
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 options_.session_expiry_s);
  }
  while (!stop_.load()) {
    if (!socket_up) {
      errno = 0;
      int const rc = mosquitto_connect_bind_v5(mosq_, where_.host.c_str(), where_.port,
                                               options_.keepalive_s, nullptr, props);
      if (rc != MOSQ_ERR_SUCCESS) {
        std::string const text =
            rc == MOSQ_ERR_ERRNO && errno != 0 ? std::strerror(errno) : ErrorText(rc);
        if (on_connect_failed) {
          on_connect_failed("cannot reach " + where_.host + ":" + std::to_string(where_.port) +
                            ": " + text);
        }
        Nap(stop_, delay_ms);
        // Successive failures wait 100, 200, 400, 800, 1600 and then 2000 ms.
        delay_ms = std::min<uint32_t>(delay_ms * 2, 2000);
        continue;
      }
      socket_up = true;
      connections_before = connections_.load();
    }
    errno = 0;
    // Waits at most 100 ms for traffic, which bounds how long a stop request goes unseen here.
    int const rc = mosquitto_loop(mosq_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      socket_up = false;
      bool const was_connected = connected_.exchange(false);
      if (was_connected && on_disconnect) on_disconnect(rc);
      // An unchanged count means OnConnect never succeeded on this socket, so this is a failed
      // attempt and not a lost session.
      if (connections_.load() == connections_before && on_connect_failed) {
        // Reached, but the session never came up: a TLS handshake or the CONNECT failed.
        on_connect_failed(
            "connecting to " + where_.host + ":" + std::to_string(where_.port) + " failed: " +
            (rc == MOSQ_ERR_ERRNO && errno != 0 ? std::strerror(errno) : ErrorText(rc)));
      }
      Nap(stop_, delay_ms);
      delay_ms = std::min<uint32_t>(delay_ms * 2, 2000);
      continue;
    }
    // Reset only once the session is up: a broker that takes the socket but refuses the session
    // still meets growing delays.
    if (connected_.load()) delay_ms = 100;
  }
  // Our own end is no loss to report.
  connected_ = false;
  if (socket_up) {
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    // Lets the DISCONNECT out; the broker keeps the session (its expiry is set at connect).
    for (int i = 0; i < 5 && mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
  }
  // A late connection acknowledgement handled in the closing rounds could have set the flag again.
  connected_ = false;
  mosquitto_property_free_all(&props);
}

void MqttClient::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    // Must not be called from a callback: the network thread would be joining itself.
    thread_.join();
  }
  // Outside the thread check, so a handle left by a failed Start is released too.
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
}

int MqttClient::Publish(std::string const& topic, void const* data, size_t n, int qos, bool retain,
                        int* mid) {
  // Checked before the size is narrowed to int; an oversized message never reaches libmosquitto.
  if (n > static_cast<size_t>(kHeaderSize + kMaxPayload)) return MOSQ_ERR_PAYLOAD_SIZE;
  return mosquitto_publish_v5(mosq_, mid, topic.c_str(), static_cast<int>(n), data, qos, retain,
                              nullptr);
}

int MqttClient::Subscribe(std::string const& topic, int qos) {
  return mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), qos, 0, nullptr);
}

}  // namespace bridge
}  // namespace ipcb
