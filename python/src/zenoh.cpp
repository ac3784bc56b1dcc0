// vorn_node.zenoh: the Zenoh data plane. Converts arguments, releases the GIL around every engine
// call, and hands the package's own objects (samples, queries, shared-memory buffers) back as they
// came.
#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/bridge.hpp"
#include "vorn/zenoh.hpp"

namespace vorn::py {
namespace {

namespace z = vorn::zenoh;
using vorn::TransportMode;

// These three handles own no reference and stay null until the module body at the end fills them
// in. The converters and lambdas below read them when called, so the module must have finished
// loading before any of them runs.
pyb::handle g_query_payload;     // _QueryPayload
// Compared by identity in failure_reporter_of, and put in place of None by
// ZenohCallbackSubscriber.start.
pyb::handle g_raise_failure;     // _raise_dispatch_failure
pyb::handle g_image_value;       // vorn_node.message.ImageValue

// ---- arguments ----

// None, else the size as the engine checks it (0 for a boolean or a non-integer, which no pool takes).
std::optional<std::int64_t> pool_size_of(pyb::handle size) {
  // Absence and a bad size stay distinct: None gives nullopt, True gives 0, and 65536 gives 65536.
  // The 0 is passed on rather than refused here, so the engine raises its own error for it.
  if (size.is_none()) return std::nullopt;
  return converted<PositiveInt64>(size).value;
}

// Reads nothing but the pool_size_bytes attribute, so an object of any class that has it will do.
// Needs the GIL, so callers build the profile before they release it.
vorn::ZenohShmStreamProfile profile_of(pyb::handle profile) {
  return vorn::ZenohShmStreamProfile(converted<PositiveInt64>(profile.attr("pool_size_bytes")).value);
}

// The record is read by attribute name, not by type, and must have attachment, payload and
// encoding; an object lacking one of them raises Python's AttributeError. Needs the GIL.
vorn::QueryPayload query_payload_from_python(pyb::handle record) {
  // Read once into a local, so the None test and the conversion see the same object even if the
  // attribute is computed. It also keeps that object alive while its bytes are viewed.
  pyb::object attachment = record.attr("attachment");
  return {into_zbytes_from_python(record.attr("payload")), encoding_from_python(record.attr("encoding")),
          attachment.is_none() ? std::nullopt : std::optional<ByteView>(bytes_view(attachment))};
}

// The inverse of query_payload_from_python. The record class is called with positional arguments,
// so its constructor must keep the order payload, encoding, attachment. An absent attachment
// becomes None, while an empty one stays an empty bytes object.
pyb::object query_payload_to_python(const vorn::QueryPayload& payload) {
  return g_query_payload(into_zbytes_to_python(payload.payload), encoding_to_python(payload.encoding),
                         payload.attachment ? pyb::object(bytes_object(*payload.attachment)) : pyb::none());
}

// ---- callables: each takes the GIL for the call and nothing else ----

pyb::object owned(pyb::handle h) { return pyb::reinterpret_borrow<pyb::object>(h); }

// Call with the GIL held, since it takes a new reference to the receiver. None becomes a null
// receiver, which leaves the engine to see that there is none.
vorn::WireMessageReceiver wire_message_receiver(pyb::handle receiver) {
  if (receiver.is_none()) return nullptr;
  // The callable is captured through hold rather than as a bare pyb::object: copying or destroying
  // such an object changes its reference count, which needs the GIL, and these closures are moved
  // into the engine after the GIL has been released.
  return [r = hold(owned(receiver))](const ByteView& message) {
    // The bytes object is built inside the callback, not before it, because creating a Python
    // object already needs the GIL that call_python takes. Whatever the receiver returns is
    // dropped.
    call_python([&] { held(r)(bytes_object(message)); });
  };
}

// The request form of the wrapper above: the receiver's return value is the reply and must be
// something bytes_view accepts.
vorn::WireRequestReceiver wire_request_receiver(pyb::handle receiver) {
  if (receiver.is_none()) return nullptr;
  return [r = hold(owned(receiver))](const ByteView& request) {
    // The result is turned into a ByteView while the GIL is still held, so the engine gets a plain
    // engine value and no Python object leaves the callback.
    return call_python([&] { return bytes_view(held(r)(bytes_object(request))); });
  };
}

// Wraps a callback without arguments; its result is ignored. None gives a null function, so the
// completion callback is optional in both start and start_query.
vorn::WireReplyCompleted reply_completed_of(pyb::handle callback) {
  if (callback.is_none()) return nullptr;
  return [c = hold(owned(callback))] {
    call_python([&] { held(c)(); });
  };
}

// Unlike the receiver wrappers, this one gives None no meaning of its own; a caller that accepts
// None must swap in a reporter first, as ZenohCallbackSubscriber.start does.
vorn::DispatchFailureReporter failure_reporter_of(pyb::handle reporter) {
  // The module's own reporter is the engine's: the failure is reported once, in the log.
  if (reporter.is(g_raise_failure)) return vorn::raise_dispatch_failure;
  // The engine passes a C++ exception pointer; python_error turns it into a Python exception
  // object, so the reporter gets the error as an argument instead of having it raised at it.
  return [r = hold(owned(reporter))](const std::exception_ptr& error) {
    call_python([&] { held(r)(python_error(error)); });
  };
}

// For ZenohQueryableBinding.start_query: the receiver gets the whole query, not only its bytes,
// and must return a record with payload, encoding and attachment. Returning None fails with an
// AttributeError in query_payload_from_python.
vorn::QueryReceiver query_receiver_of(pyb::handle receiver) {
  if (receiver.is_none()) return nullptr;
  return [r = hold(owned(receiver))](const z::QueryPtr& query) {
    return call_python([&] { return query_payload_from_python(held(r)(query_to_python(query))); });
  };
}

// Used by start_samples: the receiver is given the sample itself, without decoding. Compare
// envelope_receiver_of, which serves start on the same subscriber class.
vorn::ZenohShmCallbackSubscriber::SampleReceiver sample_receiver_of(pyb::handle receiver) {
  if (receiver.is_none()) return nullptr;
  return [r = hold(owned(receiver))](const z::SamplePtr& sample) {
    call_python([&] { held(r)(sample_to_python(sample)); });
  };
}

// Used by start: by the time the receiver runs, the engine has already taken the envelope out of
// the sample, so Python gets that envelope and not the sample.
vorn::ZenohShmCallbackSubscriber::EnvelopeReceiver envelope_receiver_of(pyb::handle receiver) {
  if (receiver.is_none()) return nullptr;
  return [r = hold(owned(receiver))](const vorn::codec::EncodedSharedMemoryEnvelope& envelope) {
    call_python([&] { held(r)(envelope_to_python(envelope)); });
  };
}

// A received value for the receiving operations: a sample (it has a kind), else a query.
bool is_sample(pyb::handle value) { return pyb::hasattr(value, "kind"); }

// The holder of the classes below that are shared with the engine. pybind11 must be told of
// shared_ptr here so that a pointer returned by the engine, or a dispatcher passed into a binding,
// shares ownership with the Python object.
template <class T>
using Holder = std::shared_ptr<T>;

// ---- the classes ----

void define_records(pyb::module_& m) {
  // Returns a new list on each call, so a caller may change it without touching the engine's
  // record of claimed segments.
  m.def("_shm_segments", [] {
    pyb::list names;
    for (const std::string& name : vorn::zenoh::claimed_segments()) names.append(py_text(name));
    return names;
  });
  // Returns None for an accepted size and raises for any other. A boolean or non-integer arrives
  // as 0, so it is refused by the same engine check as a real zero.
  m.def("_validate_pool_size", [](PositiveInt64 size) { vorn::validate_shm_pool_size(size.value); });
  // The methods keep the GIL for their whole run, so calls from several Python threads take turns
  // at the counter.
  pyb::class_<vorn::SequenceGapCounter>(m, "_SequenceGapCounter")
      .def(pyb::init<>())
      .def("observe", &vorn::SequenceGapCounter::observe)
      .def_property_readonly("count", &vorn::SequenceGapCounter::count);
}

void define_pool_and_codec(pyb::module_& m) {
  // The size is copied to a plain integer first, so nothing belonging to Python is touched once
  // the GIL is released for building the pool.
  pyb::class_<vorn::ZenohShmPool, Holder<vorn::ZenohShmPool>>(m, "_ZenohShmPool")
      .def(pyb::init([](PositiveInt64 size) {
             std::int64_t bytes = size.value;
             pyb::gil_scoped_release release;
             return std::make_shared<vorn::ZenohShmPool>(bytes);
           }))
      .def("allocate",
           [](vorn::ZenohShmPool& pool, pyb::handle envelope) {
             // Converted before the release, because reading the Python envelope needs the GIL.
             auto engine = envelope_from_python(envelope);
             z::ShmMutPtr allocation;
             {
               // The inner block ends the release before shm_to_python, which creates a Python
               // object. If allocate throws, unwinding retakes the GIL before pybind11 translates
               // the exception. The methods below that return a converted result follow the same
               // pattern.
               pyb::gil_scoped_release release;
               allocation = pool.allocate(engine);
             }
             return shm_to_python(allocation);
           })
      .def("close", &vorn::ZenohShmPool::close, pyb::call_guard<pyb::gil_scoped_release>());

  pyb::class_<vorn::DataCodec, Holder<vorn::DataCodec>>(m, "_DataCodec")
      .def(pyb::init([](TransportMode mode, pyb::handle size) {
                // Must come before the release: it inspects a Python object. None leaves the size
                // unset, and the codec gets nullopt.
                auto bytes = pool_size_of(size);
             pyb::gil_scoped_release release;
             return std::make_shared<vorn::DataCodec>(mode, bytes);
           }))
      .def_property_readonly("mode", [](const vorn::DataCodec& c) { return to_python(c.mode()); })
      .def_property_readonly("_pool", [](const vorn::DataCodec& c) { return c.pool(); })
      .def("encode_message",
           [](const vorn::DataCodec& c, const vorn::Message& message) {
             // The optional is only a slot declared outside the inner block, so the result
             // outlives the release without needing a default value. It is always filled when the
             // dereference below is reached, since a failing encode leaves by exception.
             std::optional<vorn::QueryPayload> wire;
             {
               pyb::gil_scoped_release release;
               wire = c.encode_message(message);
             }
             return query_payload_to_python(*wire);
           })
      .def("encode",
           [](const vorn::DataCodec& c, const vorn::PayloadPtr& payload) {
             // Takes a payload alone, where encode_message takes a whole message; both give the
             // same kind of record, with payload, encoding and attachment.
             std::optional<vorn::QueryPayload> wire;
             {
               pyb::gil_scoped_release release;
               wire = c.encode(*payload);
             }
             return query_payload_to_python(*wire);
           })
      .def("_pack",
           [](const vorn::DataCodec& c, pyb::handle envelope) {
             // Starts from an envelope that is already encoded, so only the codec's packing step
             // runs here.
             auto engine = envelope_from_python(envelope);
             std::optional<vorn::QueryPayload> wire;
             {
               pyb::gil_scoped_release release;
               wire = c.pack(engine);
             }
             return query_payload_to_python(*wire);
           })
      .def("close", &vorn::DataCodec::close, pyb::call_guard<pyb::gil_scoped_release>());

  m.def("_resolved_transport", [](TransportMode mode) { return to_python(vorn::resolved_transport(mode)); });
  // Works on the Python payload directly, without converting it for the engine, and therefore
  // keeps the GIL throughout.
  m.def("_has_images",
        [](pyb::handle payload) {
          // Only the values at the top level are tested, so an image inside a nested container is
          // not found. The loop stops at the first ImageValue, subclasses included; an empty
          // payload gives false.
          for (pyb::handle value : pyb::reinterpret_borrow<pyb::object>(payload).attr("values")())
            if (pyb::isinstance(value, g_image_value)) return true;
          return false;
        });
  m.def("_decode_data_message",
        [](pyb::handle sample, TransportMode mode) {
          // The engine pointer is a local of the whole lambda, so the sample stays alive while it
          // is decoded without the GIL.
          auto engine = sample_from_python(sample);
          std::optional<vorn::Message> message;
          {
            pyb::gil_scoped_release release;
            message = vorn::decode_data_message(*engine, mode);
          }
          return message_to_python(*message);
        });
  m.def("_decode_data_payload",
        [](pyb::handle value, TransportMode mode) {
          // Filled by one of the two branches below, which differ only in the engine type they
          // pass to the overloaded decoder.
          std::optional<vorn::Payload> payload;
          if (is_sample(value)) {
            auto engine = sample_from_python(value);
            // This release lasts to the end of the branch, so the GIL is held again when the
            // payload is converted below.
            pyb::gil_scoped_release release;
            payload = vorn::decode_data_payload(*engine, mode);
          } else {
            auto engine = query_from_python(value);
            pyb::gil_scoped_release release;
            payload = vorn::decode_data_payload(*engine, mode);
          }
          // The converter takes a shared pointer to a constant payload, so the decoded value is
          // moved into one instead of being copied.
          return payload_to_python(std::make_shared<const vorn::Payload>(std::move(*payload)));
        });
  m.def("_data_envelope",
        [](pyb::handle value, TransportMode mode) {
          // Takes samples and queries like _decode_data_payload, but stops at the envelope and
          // leaves its contents undecoded.
          std::optional<vorn::codec::EncodedSharedMemoryEnvelope> envelope;
          if (is_sample(value)) {
            auto engine = sample_from_python(value);
            pyb::gil_scoped_release release;
            envelope = vorn::data_envelope(*engine, mode);
          } else {
            auto engine = query_from_python(value);
            pyb::gil_scoped_release release;
            envelope = vorn::data_envelope(*engine, mode);
          }
          return envelope_to_python(*envelope);
        });
  m.def("_shm_envelope",
        [](pyb::handle sample) {
          auto engine = sample_from_python(sample);
          std::optional<vorn::codec::EncodedSharedMemoryEnvelope> envelope;
          {
            pyb::gil_scoped_release release;
            envelope = vorn::shm_envelope(engine);
          }
          return envelope_to_python(*envelope);
        });
  m.def("_wire_payload",
        [](pyb::handle sample) {
          auto engine = sample_from_python(sample);
          // The view is turned into a bytes object only after the inner block, since that
          // allocation needs the GIL.
          std::optional<ByteView> bytes;
          {
            pyb::gil_scoped_release release;
            bytes = vorn::wire_payload(*engine);
          }
          return bytes_object(*bytes);
        });
}

// The publishers take all their settings in the constructor. The subscribers get only a session
// and a key there; the buffer capacity, and for callback subscribers the receiver and reporter,
// come with the start call.
void define_publishers_and_subscribers(pyb::module_& m) {
  using vorn::ZenohStreamPublisher;
  pyb::class_<ZenohStreamPublisher, Holder<ZenohStreamPublisher>>(m, "ZenohStreamPublisher")
      .def(pyb::init([](pyb::handle session, KeyText key, pyb::handle congestion_control) {
             // Session, key and congestion control are all turned into engine values here, before
             // the release, so a bad argument raises its Python error while the GIL is held.
             auto s = session_from_python(session);
             std::string k = key.value;
             z::CongestionControl c = congestion_control_from_python(congestion_control);
             pyb::gil_scoped_release release;
             return std::make_shared<ZenohStreamPublisher>(s, k, c);
           }))
      .def("publish",
           [](ZenohStreamPublisher& p, pyb::handle payload) {
             // The view is taken under the GIL; the caller's argument keeps the payload object
             // alive until publish returns.
             ByteView bytes = bytes_view(payload);
             pyb::gil_scoped_release release;
             p.publish(bytes);
           })
      .def("close", &ZenohStreamPublisher::close, pyb::call_guard<pyb::gil_scoped_release>());

  using vorn::ZenohShmStreamPublisher;
  pyb::class_<ZenohShmStreamPublisher, Holder<ZenohShmStreamPublisher>>(m, "ZenohShmStreamPublisher")
      .def(pyb::init([](pyb::handle session, KeyText key, pyb::handle profile) {
             auto s = session_from_python(session);
             std::string k = key.value;
             // Unlike the plain publisher, this one needs a pool size, which it reads from the
             // profile.
             auto p = profile_of(profile);
             pyb::gil_scoped_release release;
             return std::make_shared<ZenohShmStreamPublisher>(s, k, p);
           }))
      .def("publish",
           [](ZenohShmStreamPublisher& p, pyb::handle envelope) {
             auto engine = envelope_from_python(envelope);
             pyb::gil_scoped_release release;
             p.publish(engine);
           })
      .def("close", &ZenohShmStreamPublisher::close, pyb::call_guard<pyb::gil_scoped_release>());

  using vorn::ZenohPolledSubscriber;
  pyb::class_<ZenohPolledSubscriber, Holder<ZenohPolledSubscriber>>(m, "ZenohPolledSubscriber")
      .def(pyb::init([](pyb::handle session, KeyText key) {
             return std::make_shared<ZenohPolledSubscriber>(session_from_python(session), key.value);
           }))
      .def("start",
           [](ZenohPolledSubscriber& s, ClampedInt64<> capacity) {
             // An integer too large for 64 bits is saturated, not refused: 2**70 arrives as
             // 9223372036854775807. Judging whether the capacity makes sense is left to the
             // engine.
             std::int64_t c = capacity.value;
             pyb::gil_scoped_release release;
             s.start(c);
           })
      .def("try_receive",
           [](ZenohPolledSubscriber& s) -> pyb::object {
             // An empty optional means no message was waiting and becomes None; a message of zero
             // bytes is present and becomes b"". Callers must therefore test for None, not for
             // truth.
             std::optional<ByteView> bytes;
             {
               pyb::gil_scoped_release release;
               bytes = s.try_receive();
             }
             if (!bytes) return pyb::none();
             return bytes_object(*bytes);
           })
      .def("close", &ZenohPolledSubscriber::close, pyb::call_guard<pyb::gil_scoped_release>());

  using vorn::ZenohShmPolledSubscriber;
  pyb::class_<ZenohShmPolledSubscriber, Holder<ZenohShmPolledSubscriber>>(m, "ZenohShmPolledSubscriber")
      .def(pyb::init([](pyb::handle session, KeyText key) {
             return std::make_shared<ZenohShmPolledSubscriber>(session_from_python(session), key.value);
           }))
      .def("start",
           [](ZenohShmPolledSubscriber& s, ClampedInt64<> capacity) {
             std::int64_t c = capacity.value;
             pyb::gil_scoped_release release;
             s.start(c);
           })
      .def("try_receive_sample",
           [](ZenohShmPolledSubscriber& s) {
             // No optional is needed, as the pointer itself can be null. It goes to
             // sample_to_python unchecked, so how a null sample looks in Python is decided there.
             z::SamplePtr sample;
             {
               pyb::gil_scoped_release release;
               sample = s.try_receive_sample();
             }
             return sample_to_python(sample);
           })
      .def("try_receive",
           [](ZenohShmPolledSubscriber& s) -> pyb::object {
             // As in the byte form, None stands for nothing received, and any envelope is
             // converted once the GIL is back.
             std::optional<vorn::codec::EncodedSharedMemoryEnvelope> envelope;
             {
               pyb::gil_scoped_release release;
               envelope = s.try_receive();
             }
             if (!envelope) return pyb::none();
             return envelope_to_python(*envelope);
           })
      .def("close", &ZenohShmPolledSubscriber::close, pyb::call_guard<pyb::gil_scoped_release>());

  using vorn::ZenohCallbackSubscriber;
  pyb::class_<ZenohCallbackSubscriber, Holder<ZenohCallbackSubscriber>>(m, "ZenohCallbackSubscriber")
      .def(pyb::init([](pyb::handle session, KeyText key) {
             return std::make_shared<ZenohCallbackSubscriber>(session_from_python(session), key.value);
           }))
      .def("start",
           [](ZenohCallbackSubscriber& s, pyb::handle receiver, ClampedInt64<> capacity, pyb::handle reporter) {
             // Wrapped while the GIL is held, because the wrapper takes a reference to the
             // receiver. A None receiver reaches the engine as a null function.
             auto r = wire_message_receiver(receiver);
             std::int64_t c = capacity.value;
             // None picks the module's own reporter, which failure_reporter_of then recognises by
             // identity and replaces with the engine function, so no Python code runs for a
             // failure in that case.
             auto f = failure_reporter_of(reporter.is_none() ? g_raise_failure : reporter);
             // The receiver takes the GIL when called. If it were kept here, a start that waited
             // on a thread running the receiver would deadlock; the same holds for close.
             pyb::gil_scoped_release release;
             s.start(std::move(r), c, std::move(f));
           })
      .def("close", &ZenohCallbackSubscriber::close, pyb::call_guard<pyb::gil_scoped_release>());

  using vorn::ZenohShmCallbackSubscriber;
  pyb::class_<ZenohShmCallbackSubscriber, Holder<ZenohShmCallbackSubscriber>>(m, "ZenohShmCallbackSubscriber")
      .def(pyb::init([](pyb::handle session, KeyText key) {
             return std::make_shared<ZenohShmCallbackSubscriber>(session_from_python(session), key.value);
           }))
      .def("start_samples",
           [](ZenohShmCallbackSubscriber& s, pyb::handle receiver, ClampedInt64<> capacity, pyb::handle reporter) {
             // start_samples and start differ only in what the receiver is given: the raw sample
             // here, the extracted envelope in start.
             auto r = sample_receiver_of(receiver);
             std::int64_t c = capacity.value;
             auto f = failure_reporter_of(reporter);
             pyb::gil_scoped_release release;
             s.start_samples(std::move(r), c, std::move(f));
           })
      .def("start",
           [](ZenohShmCallbackSubscriber& s, pyb::handle receiver, ClampedInt64<> capacity, pyb::handle reporter) {
             auto r = envelope_receiver_of(receiver);
             std::int64_t c = capacity.value;
             auto f = failure_reporter_of(reporter);
             pyb::gil_scoped_release release;
             s.start(std::move(r), c, std::move(f));
           })
      .def("close", &ZenohShmCallbackSubscriber::close, pyb::call_guard<pyb::gil_scoped_release>());
}

// pybind11 looks up a base class at the moment a derived class is registered, so the interface
// classes of the transport unit must be registered before this runs. Deriving from them gives
// these bindings the operations Python calls on them.
void define_stream_bindings(pyb::module_& m) {
  using vorn::ZenohStreamOutputBinding;
  pyb::class_<ZenohStreamOutputBinding, vorn::StreamOutputBinding, Holder<ZenohStreamOutputBinding>>(
      m, "ZenohStreamOutputBinding")
      .def(pyb::init([](pyb::handle session, KeyText key, TransportMode mode, pyb::handle size) {
             auto s = session_from_python(session);
             std::string k = key.value;
             TransportMode md = mode;
             // None leaves the pool size unset. The conversion reads a Python object, so it
             // belongs above the release.
             auto bytes = pool_size_of(size);
             pyb::gil_scoped_release release;
             return std::make_shared<ZenohStreamOutputBinding>(s, k, md, bytes);
           }));

  using vorn::ZenohPolledInputBinding;
  pyb::class_<ZenohPolledInputBinding, vorn::PolledStreamInputBinding, Holder<ZenohPolledInputBinding>>(
      m, "ZenohPolledInputBinding")
      .def(pyb::init([](pyb::handle session, KeyText key, TransportMode mode) {
             return std::make_shared<ZenohPolledInputBinding>(session_from_python(session), key.value, mode);
           }));

  using vorn::ZenohCallbackInputBinding;
  pyb::class_<ZenohCallbackInputBinding, vorn::CallbackStreamInputBinding, Holder<ZenohCallbackInputBinding>>(
      m, "ZenohCallbackInputBinding")
      .def(pyb::init([](pyb::handle session, KeyText key, pyb::handle reporter, TransportMode mode) {
             auto s = session_from_python(session);
             std::string k = key.value;
             auto f = failure_reporter_of(reporter);
             return std::make_shared<ZenohCallbackInputBinding>(s, k, std::move(f), mode);
           }));

  using vorn::ZenohStreamObserver;
  // Derives from ZenohCallbackInputBinding rather than from the interface, so it must stay below
  // that registration. In Python an observer also passes isinstance checks for the callback
  // binding.
  pyb::class_<ZenohStreamObserver, ZenohCallbackInputBinding, Holder<ZenohStreamObserver>>(m, "ZenohStreamObserver")
      .def(pyb::init([](pyb::handle session, KeyText key, pyb::handle reporter, TransportMode mode) {
             auto s = session_from_python(session);
             std::string k = key.value;
             auto f = failure_reporter_of(reporter);
             return std::make_shared<ZenohStreamObserver>(s, k, std::move(f), mode);
           }));

  using vorn::ZenohShmStreamOutputBinding;
  pyb::class_<ZenohShmStreamOutputBinding, vorn::StreamOutputBinding, Holder<ZenohShmStreamOutputBinding>>(
      m, "ZenohShmStreamOutputBinding")
      .def(pyb::init([](pyb::handle session, KeyText key, pyb::handle profile) {
             auto s = session_from_python(session);
             std::string k = key.value;
             // The shared-memory output takes a profile where ZenohStreamOutputBinding takes a
             // transport mode and an optional pool size.
             auto p = profile_of(profile);
             pyb::gil_scoped_release release;
             return std::make_shared<ZenohShmStreamOutputBinding>(s, k, p);
           }));

  using vorn::ZenohShmPolledInputBinding;
  pyb::class_<ZenohShmPolledInputBinding, vorn::PolledStreamInputBinding, Holder<ZenohShmPolledInputBinding>>(
      m, "ZenohShmPolledInputBinding")
      .def(pyb::init([](pyb::handle session, KeyText key) {
             return std::make_shared<ZenohShmPolledInputBinding>(session_from_python(session), key.value);
           }));

  using vorn::ZenohShmCallbackInputBinding;
  pyb::class_<ZenohShmCallbackInputBinding, vorn::CallbackStreamInputBinding, Holder<ZenohShmCallbackInputBinding>>(
      m, "ZenohShmCallbackInputBinding")
      .def(pyb::init([](pyb::handle session, KeyText key, pyb::handle reporter) {
             auto s = session_from_python(session);
             std::string k = key.value;
             return std::make_shared<ZenohShmCallbackInputBinding>(s, k, failure_reporter_of(reporter));
           }));
}

void define_queries(pyb::module_& m) {
  using vorn::ZenohQueryClient;
  pyb::class_<ZenohQueryClient, Holder<ZenohQueryClient>>(m, "ZenohQueryClient")
      .def(pyb::init([](pyb::handle session, KeyText key) {
             auto s = session_from_python(session);
             std::string k = key.value;
             pyb::gil_scoped_release release;
             return std::make_shared<ZenohQueryClient>(s, k);
           }))
      .def("request",
           [](ZenohQueryClient& c, pyb::handle payload, OptionalSeconds timeout) {
             ByteView bytes = bytes_view(payload);
             auto t = timeout.value;
             // A slot for the result, as in the codec. The dereference after the call relies on
             // request either returning a reply or throwing, so a failed request never reaches it.
             std::optional<ByteView> reply;
             {
               pyb::gil_scoped_release release;
               reply = c.request(bytes, t);
             }
             return bytes_object(*reply);
           })
      .def("request_sample",
           [](ZenohQueryClient& c, pyb::handle payload, OptionalSeconds timeout) {
             // Sends encoding and attachment along with the payload, and returns the whole reply
             // sample where request returns only bytes.
             vorn::QueryPayload engine = query_payload_from_python(payload);
             auto t = timeout.value;
             z::SamplePtr sample;
             {
               pyb::gil_scoped_release release;
               sample = c.request_sample(engine, t);
             }
             return sample_to_python(sample);
           })
      .def("wait_for_matching",
           [](ZenohQueryClient& c, Seconds timeout) {
             // The wait runs without the GIL, so other Python threads go on meanwhile.
             double t = timeout.value;
             pyb::gil_scoped_release release;
             c.wait_for_matching(t);
           })
      .def("is_matching", &ZenohQueryClient::is_matching, pyb::call_guard<pyb::gil_scoped_release>())
      .def("close", &ZenohQueryClient::close, pyb::call_guard<pyb::gil_scoped_release>());

  using vorn::ZenohQueryableBinding;
  using vorn::ZenohQueryableDispatcher;
  pyb::class_<ZenohQueryableDispatcher, Holder<ZenohQueryableDispatcher>>(m, "ZenohQueryableDispatcher")
      .def(pyb::init([](pyb::handle session, KeyText prefix, ClampedInt64<> capacity) {
             // Built through the class's own factory, whose result pybind11 takes as the holder; a
             // binding made from this object shares ownership of the same dispatcher.
             return ZenohQueryableDispatcher::make(session_from_python(session), prefix.value, capacity.value);
           }))
      .def("binding", [](ZenohQueryableDispatcher& d, KeyText name) { return d.binding(name.value); });

  pyb::class_<ZenohQueryableBinding, Holder<ZenohQueryableBinding>>(m, "ZenohQueryableBinding")
      .def(pyb::init([](Holder<ZenohQueryableDispatcher> dispatcher, KeyText key) {
             // Receives a shared pointer to the dispatcher, not a reference, so the engine side
             // does not depend on the Python dispatcher object staying in scope.
             return std::make_shared<ZenohQueryableBinding>(std::move(dispatcher), key.value);
           }))
      .def_property_readonly("key_expr", [](const ZenohQueryableBinding& b) { return py_text(b.key_expr()); })
      .def("start",
           [](ZenohQueryableBinding& b, pyb::handle receiver, pyb::handle completed) {
             // start deals in plain bytes both ways, while start_query hands over the query and
             // expects a payload record back. Both wrap their callables before the release.
             auto r = wire_request_receiver(receiver);
             auto c = reply_completed_of(completed);
             pyb::gil_scoped_release release;
             b.start(std::move(r), std::move(c));
           })
      .def("start_query",
           [](ZenohQueryableBinding& b, pyb::handle receiver, pyb::handle completed) {
             auto r = query_receiver_of(receiver);
             auto c = reply_completed_of(completed);
             pyb::gil_scoped_release release;
             b.start_query(std::move(r), std::move(c));
           })
      .def("close", &ZenohQueryableBinding::close, pyb::call_guard<pyb::gil_scoped_release>());
}

// Request and response each have a transport mode of their own, while one optional pool size
// serves the binding. As above, the base interfaces must be registered first.
void define_request_bindings(pyb::module_& m) {
  using vorn::ZenohRequestClientBinding;
  pyb::class_<ZenohRequestClientBinding, vorn::RequestClientBinding, Holder<ZenohRequestClientBinding>>(
      m, "ZenohRequestClientBinding")
      .def(pyb::init([](pyb::handle session, KeyText key, TransportMode request, TransportMode response,
                        pyb::handle size) {
             auto s = session_from_python(session);
             std::string k = key.value;
             TransportMode req = request, resp = response;
             auto bytes = pool_size_of(size);
             pyb::gil_scoped_release release;
             return std::make_shared<ZenohRequestClientBinding>(s, k, req, resp, bytes);
           }));

  using vorn::ZenohRequestServerBinding;
  using vorn::ZenohRequestServerDispatcher;
  pyb::class_<ZenohRequestServerDispatcher, Holder<ZenohRequestServerDispatcher>>(m, "ZenohRequestServerDispatcher")
      .def(pyb::init([](pyb::handle session, KeyText prefix, ClampedInt64<> capacity) {
             return std::make_shared<ZenohRequestServerDispatcher>(session_from_python(session), prefix.value,
                                                                   capacity.value);
           }))
      .def("binding",
           [](ZenohRequestServerDispatcher& d, KeyText name, TransportMode request, TransportMode response,
              pyb::handle size) {
             std::string n = name.value;
             TransportMode req = request, resp = response;
             auto bytes = pool_size_of(size);
             pyb::gil_scoped_release release;
             // The guard ends when the lambda returns, before pybind11 turns the returned binding
             // into a Python object, so that conversion has the GIL.
             return d.binding(n, req, resp, bytes);
           });

  // A server binding can be made here over an existing queryable, or be obtained from the
  // dispatcher's binding method, which takes a name instead.
  pyb::class_<ZenohRequestServerBinding, vorn::RequestServerBinding, Holder<ZenohRequestServerBinding>>(
      m, "ZenohRequestServerBinding")
      .def(pyb::init([](Holder<vorn::ZenohQueryableBinding> queryable, TransportMode request, TransportMode response,
                        pyb::handle size) {
             TransportMode req = request, resp = response;
             auto bytes = pool_size_of(size);
             pyb::gil_scoped_release release;
             return std::make_shared<ZenohRequestServerBinding>(std::move(queryable), req, resp, bytes);
           }));
}

}  // namespace
}  // namespace vorn::py

// The order matters: classes must exist before closes_on_exit names them, and the handles must be
// set before Python can call the functions that use them.
VORN_UNIT(zenoh) {
  using namespace vorn::py;
  install_zenoh_library();
  register_error_class("ZError", pyb::reinterpret_borrow<pyb::object>(zerror_class()));
  add_unit_errors(m, "zenoh");

  define_records(m);
  // The handle borrows the class, so it relies on the message module keeping ImageValue alive.
  // _has_images needs it.
  g_image_value = native_unit("message").attr("ImageValue");

  // Threads still waiting inside zenoh when the interpreter finalizes can abort the process; the
  // segments of providers nobody closed would outlive it.
  pyb::module_::import("atexit").attr("register")(pyb::cpp_function(
      [] {
        // Threads are stopped first and segments unlinked after. The whole handler runs without
        // the GIL, so a thread that needs it to finish a Python callback can still get it. atexit
        // runs handlers last registered first, so those registered later have already run.
        vorn::stop_zenoh_threads(std::chrono::seconds(1));
        vorn::zenoh::unlink_claimed_segments();
      },
      pyb::call_guard<pyb::gil_scoped_release>()));

  define_publishers_and_subscribers(m);
  // The classes are looked up by name, so each string must match a class registered above, and a
  // new subscriber or publisher has to be added here too.
  closes_on_exit(m, {"ZenohStreamPublisher", "ZenohShmStreamPublisher", "ZenohPolledSubscriber",
                     "ZenohShmPolledSubscriber", "ZenohCallbackSubscriber", "ZenohShmCallbackSubscriber"});

  // The query payload record and the default failure reporter; their module holds them for the life
  // of the process.
  pyb::module_ py_types = unit_types("zenoh");
  // The temporary reference is dropped at once and only the bare handle remains, which is why the
  // types module must go on holding the object.
  g_query_payload = py_types.attr("_QueryPayload");
  g_raise_failure = py_types.attr("_raise_dispatch_failure");
  define_stream_bindings(m);
  define_pool_and_codec(m);
  define_queries(m);
  define_request_bindings(m);
  define_native_zenoh(m);
  // Comes after all the define calls, since the names listed are spread over the stream, query and
  // request groups.
  closes_on_exit(m, {"ZenohStreamOutputBinding", "ZenohPolledInputBinding", "ZenohCallbackInputBinding",
                     "ZenohShmStreamOutputBinding", "ZenohShmPolledInputBinding", "ZenohShmCallbackInputBinding",
                     "ZenohQueryClient", "ZenohQueryableBinding", "ZenohRequestClientBinding",
                     "ZenohRequestServerBinding"});
}
