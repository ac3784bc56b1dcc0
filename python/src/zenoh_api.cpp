// The engine's Zenoh interface over the `zenoh` package (see core/zenoh.hpp).

#include <cstring>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge.hpp"
#include "vorn/error_info.hpp"
#include "vorn/text.hpp"
#include "vorn/zenoh_api.hpp"

namespace vorn::py {
namespace {

namespace z = vorn::zenoh;
using namespace pybind11::literals;

// ---- the package's objects, loaded once ----

struct Package {
  pyb::object zenoh, shm, handlers;
  pyb::object zerror, zbytes, encoding_class, put_kind;
  pyb::object fifo, ring, callback;
  pyb::object best_matching, all, all_complete;
  pyb::object consolidation_auto, consolidation_none, consolidation_monotonic, consolidation_latest;
  pyb::object drop, block, block_first;
  pyb::object priority;  // the Priority class
  pyb::object gc_policy, just_alloc;
  pyb::object cancellation_token, shm_provider;
  pyb::object protobuf, octet_stream, text_plain, zenoh_bytes;
};

Package* g_package = nullptr;  // lives past finalisation

const Package& package() { return *g_package; }

// Runs `call` under the GIL; a zenoh.ZError becomes the engine's, with the Python error as its cause.
template <class F>
auto with_gil(F&& call) -> decltype(call()) {
  return call_python([&]() -> decltype(call()) {
    try {
      return call();
    } catch (pyb::error_already_set& e) {
      throw_library_error(e);
    }
  });
}

// ---- bytes ----

// A view over a Python byte string, which its owner keeps: bytes_object finds it there again.
ByteView view_of_bytes(pyb::object bytes) {
  const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()));
  std::shared_ptr<PyOwned> owner = PyOwned::make();
  owner->keep(bytes);
  return ByteView{data, size, std::move(owner)};
}

ByteView read_bytes(pyb::handle object) {
  if (PyBytes_Check(object.ptr())) return view_of_bytes(pyb::reinterpret_borrow<pyb::object>(object));
  if (pyb::hasattr(object, "to_bytes")) return bytes_view(object.attr("to_bytes")());
  return bytes_view(object);
}

class PyZBytes final : public z::ZBytes {
 public:
  // Small ordinary payloads are read at once, while the GIL is held anyway: they are read in full
  // by whoever decodes them, and then need not take the GIL again. Shared memory is never copied.
  static constexpr std::size_t kReadAtOnce = 64 * 1024;

  // `refs` keeps the objects. The Python objects of one received item (a sample or query with its
  // payload, attachment and the bytes read of them) share one, released under one hold of the GIL
  // whichever engine thread lets go of the item last: taking the GIL once per object would cost more
  // than the delivery itself. bytes_object finds the bytes read of them there again.
  PyZBytes(pyb::handle object, std::shared_ptr<PyOwned> refs) : refs_(std::move(refs)), object_(refs_->keep(object)) {
    const Py_ssize_t size = PyObject_Size(object.ptr());
    if (size < 0) throw pyb::error_already_set();
    size_ = static_cast<std::size_t>(size);
    if (PyBytes_Check(object.ptr())) {
      read_ = ByteView{reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(object.ptr())), size_, refs_};
      return;
    }
    shm_ = pyb::hasattr(object, "as_shm") && !object.attr("as_shm")().is_none();
    if (!shm_ && size_ <= kReadAtOnce) {
      pyb::object bytes = pyb::hasattr(object, "to_bytes") ? object.attr("to_bytes")()
                                                             : pyb::reinterpret_steal<pyb::object>(PyBytes_FromObject(object.ptr()));
      if (!bytes || !PyBytes_Check(bytes.ptr())) throw pyb::type_error("payload bytes must be bytes");
      refs_->keep(bytes);
      read_ = ByteView{reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes.ptr())),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())), refs_};
    }
  }
  explicit PyZBytes(pyb::handle object) : PyZBytes(object, PyOwned::make()) {}

  std::size_t size() const override { return size_; }
  bool is_shm() const override { return shm_; }
  ByteView to_bytes() const override {
    if (read_) return *read_;
    return with_gil([&] { return read_bytes(object_); });
  }
  pyb::handle object() const { return object_; }

 private:
  std::shared_ptr<PyOwned> refs_;
  PyObject* object_;  // kept by refs_
  std::size_t size_ = 0;
  bool shm_ = false;
  std::optional<ByteView> read_;
};

z::ZBytesPtr zbytes_or_null(pyb::handle object, const std::shared_ptr<PyOwned>& refs) {
  if (object.is_none()) return nullptr;
  return std::make_shared<PyZBytes>(object, refs);
}

// ---- media bytes ----

// Below this size a buffer is copied rather than looked up: the copy costs less than finding its
// byte string.
constexpr std::size_t kLookUpAbove = 64 * 1024;

// The byte string a buffer of `byte_size` bytes was made over, or null.
pyb::object own_byte_string(const MediaBufferPtr& media) {
  if (media->byte_size() < kLookUpAbove) return pyb::object();
  pyb::object owner = media_buffer_to_python(media).attr("_owner");
  if (PyBytes_CheckExact(owner.ptr()) && static_cast<std::size_t>(PyBytes_GET_SIZE(owner.ptr())) == media->byte_size())
    return owner;
  return pyb::object();
}

// The bytearray of a loan (PyShmProvider::ordinary_loan) that is the whole of `media`, else null.
pyb::object loan_array(const MediaBufferPtr& media) {
  const PyOwned* owned = PyOwned::of(media->owner());
  PyObject* array = owned != nullptr ? owned->object() : nullptr;
  if (array == nullptr || !PyByteArray_CheckExact(array) ||
      static_cast<std::size_t>(PyByteArray_GET_SIZE(array)) != media->byte_size() ||
      reinterpret_cast<const std::byte*>(PyByteArray_AS_STRING(array)) != media->contiguous())
    return pyb::object();
  return pyb::reinterpret_borrow<pyb::object>(array);
}

// The buffer's content as a byte string: its own one when it was made over one, else one copy.
pyb::object media_bytes(const MediaBufferPtr& media) {
  if (pyb::object own = own_byte_string(media)) return own;
  const std::size_t size = media->byte_size();
  pyb::object copy = pyb::reinterpret_steal<pyb::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!copy) throw pyb::error_already_set();
  // Without the GIL: a buffer's copy routine may wait for an engine lock whose holder waits for the
  // GIL. Nobody else sees the new byte string yet.
  auto* data = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(copy.ptr()));
  {
    pyb::gil_scoped_release release;
    media->copy_into(std::span(data, size));
  }
  return copy;
}

pyb::handle whole_slice() {
  static PyObject* slice = PySlice_New(nullptr, nullptr, nullptr);  // lives past finalisation
  return slice;
}

// ---- shared memory ----

class PyShmMut final : public z::ShmMut {
 public:
  PyShmMut(pyb::object buffer, std::size_t size) : buffer_(hold(std::move(buffer))), size_(size) {}
  std::size_t len() const override { return size_; }
  // The package writes shared memory only from a byte string (or a bytearray) assigned to a slice: a
  // buffer made over one, or a loan, is assigned as it is (the one copy), any other is first copied out.
  void write(const MediaBufferPtr& source) override {
    with_gil([&] {
      pyb::object data = loan_array(source);
      if (!data) data = media_bytes(source);
      pyb::object window = pyb::reinterpret_steal<pyb::object>(
          PySlice_New(nullptr, pyb::int_(source->byte_size()).ptr(), nullptr));
      if (!window) throw pyb::error_already_set();
      if (PyObject_SetItem(held(buffer_).ptr(), source->byte_size() == size_ ? whole_slice().ptr() : window.ptr(),
                           data.ptr()) < 0)
        throw pyb::error_already_set();
    });
  }
  // The buffer wrapped as zenoh.ZBytes, which consumes it; made once and reused.
  pyb::object zbytes() {
    if (!zbytes_) zbytes_ = hold(package().zbytes(held(buffer_)));
    return pyb::reinterpret_borrow<pyb::object>(held(zbytes_));
  }
  pyb::handle buffer() const { return held(buffer_); }

 private:
  std::shared_ptr<const void> buffer_;
  std::shared_ptr<const void> zbytes_;  // only touched under the GIL
  std::size_t size_;
};

class PyShmProvider final : public z::ShmProvider {
 public:
  // Needs the GIL. Made through z::make_claimed_provider, which names its segment.
  explicit PyShmProvider(std::size_t size) : provider_(hold(package().shm_provider.attr("default_backend")(size))) {}
  ~PyShmProvider() override {
    provider_.reset();  // the package's provider goes first (under the GIL)
    z::unlink_claimed_segment(segment_);
  }
  void claim(std::string segment) { segment_ = std::move(segment); }
  z::ShmMutPtr alloc(std::size_t size, z::AllocPolicy policy) override {
    return with_gil([&]() -> z::ShmMutPtr {
      // Policies hold no state: one object of each serves every allocation.
      static PyObject* gc = package().gc_policy().release().ptr();       // lives past finalisation
      static PyObject* just = package().just_alloc().release().ptr();    // lives past finalisation
      pyb::object buffer = held(provider_).attr("alloc")(size, pyb::handle(policy == z::AllocPolicy::garbage_collect ? gc : just));
      return std::make_shared<PyShmMut>(std::move(buffer), size);
    });
  }
  void garbage_collect() override {
    with_gil([&] { held(provider_).attr("garbage_collect")(); });
  }
  void defragment() override {
    with_gil([&] { held(provider_).attr("defragment")(); });
  }
  // The package writes its buffers from a bytearray as from a byte string (one copy), so a loan is
  // one; exported for the life of the loan, so that it is never resized under its holder.
  LoanedBuffer ordinary_loan(std::size_t size) override {
    return with_gil([&] {
      pyb::object array = pyb::reinterpret_steal<pyb::object>(
          PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
      if (!array) throw pyb::error_already_set();
      Py_buffer view;
      if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE) < 0) throw pyb::error_already_set();
      auto* memory = static_cast<std::byte*>(view.buf);
      if (size != 0) std::memset(memory, 0, size);
      Owner owner = PyOwned::make(array.ptr(), &view);
      return LoanedBuffer{MediaBuffer::over(ByteView{memory, size, std::move(owner)}), std::span<std::byte>(memory, size)};
    });
  }

 private:
  std::shared_ptr<const void> provider_;
  std::string segment_;  // empty: not known
};

class PyToken final : public z::CancellationToken {
 public:
  explicit PyToken(pyb::object token) : token_(hold(std::move(token))) {}
  void cancel() override {
    with_gil([&] { held(token_).attr("cancel")(); });
  }
  bool is_cancelled() const override {
    return with_gil([&] { return held(token_).attr("is_cancelled").cast<bool>(); });
  }
  pyb::handle object() const { return held(token_); }

 private:
  std::shared_ptr<const void> token_;
};

class PyLibrary final : public z::Library {
 public:
  z::ShmProviderPtr default_shm_provider(std::size_t size) override {
    // The GIL first: whoever makes a provider never waits for the GIL meanwhile.
    return with_gil([&]() -> z::ShmProviderPtr {
      auto [provider, segment] =
          z::make_claimed_provider([&]() -> z::ShmProviderPtr { return std::make_shared<PyShmProvider>(size); });
      static_cast<PyShmProvider&>(*provider).claim(std::move(segment));
      return provider;
    });
  }
  z::CancellationTokenPtr cancellation_token() override {
    return with_gil([&]() -> z::CancellationTokenPtr { return std::make_shared<PyToken>(package().cancellation_token()); });
  }
};

// ---- samples, queries, replies ----

z::Encoding encoding_of(pyb::handle encoding) { return z::Encoding(utf8(pyb::str(encoding))); }

class PySample final : public z::Sample {
 public:
  explicit PySample(pyb::handle sample) : refs_(PyOwned::make()), object_(refs_->keep(sample)) {
    pyb::object kind = sample.attr("kind");
    put_ = kind.equal(package().put_kind);
    encoding_ = encoding_of(sample.attr("encoding"));
    payload_ = zbytes_or_null(sample.attr("payload"), refs_);
    attachment_ = zbytes_or_null(sample.attr("attachment"), refs_);
  }
  std::string key_expr() const override {
    return with_gil([&] { return utf8(pyb::str(pyb::handle(object_).attr("key_expr"))); });
  }
  z::SampleKind kind() const override { return put_ ? z::SampleKind::put : z::SampleKind::del; }
  z::Encoding encoding() const override { return encoding_; }
  z::ZBytesPtr payload() const override { return payload_; }
  z::ZBytesPtr attachment() const override { return attachment_; }
  pyb::handle object() const { return object_; }

 private:
  std::shared_ptr<PyOwned> refs_;
  PyObject* object_;  // kept by refs_
  bool put_ = true;
  z::Encoding encoding_;
  z::ZBytesPtr payload_, attachment_;
};

z::SamplePtr sample_or_null(pyb::handle sample) {
  if (sample.is_none()) return nullptr;
  return std::make_shared<PySample>(sample);
}

pyb::dict reply_kwargs(const std::optional<z::Encoding>& encoding, const std::optional<z::IntoZBytes>& attachment) {
  pyb::dict kwargs;
  if (encoding) kwargs["encoding"] = encoding_to_python(*encoding);
  if (attachment) kwargs["attachment"] = into_zbytes_to_python(*attachment);
  return kwargs;
}

class PyQuery final : public z::Query {
 public:
  explicit PyQuery(pyb::handle query) : refs_(PyOwned::make()), object_(refs_->keep(query)) {
    key_ = utf8(pyb::str(query.attr("key_expr")));
    pyb::object encoding = query.attr("encoding");
    if (!encoding.is_none()) encoding_ = encoding_of(encoding);
    payload_ = zbytes_or_null(query.attr("payload"), refs_);
    attachment_ = zbytes_or_null(query.attr("attachment"), refs_);
  }
  std::string key_expr() const override { return key_; }
  std::optional<z::Encoding> encoding() const override { return encoding_; }
  z::ZBytesPtr payload() const override { return payload_; }
  z::ZBytesPtr attachment() const override { return attachment_; }
  void reply(const std::string& key_expr, const z::IntoZBytes& payload, const z::ReplyOptions& options) override {
    with_gil([&] {
      pyb::handle(object_).attr("reply")(py_text(key_expr), into_zbytes_to_python(payload),
                                         **reply_kwargs(options.encoding, options.attachment));
    });
  }
  void reply_err(const z::IntoZBytes& payload, const z::ReplyErrOptions& options) override {
    with_gil([&] {
      pyb::handle(object_).attr("reply_err")(into_zbytes_to_python(payload), **reply_kwargs(options.encoding, std::nullopt));
    });
  }
  void drop() override {
    with_gil([&] { pyb::handle(object_).attr("drop")(); });
  }
  pyb::handle object() const { return object_; }

 private:
  std::shared_ptr<PyOwned> refs_;
  PyObject* object_;  // kept by refs_
  std::string key_;
  std::optional<z::Encoding> encoding_;
  z::ZBytesPtr payload_, attachment_;
};

class PyReplyError final : public z::ReplyError {
 public:
  PyReplyError(pyb::handle error, bool has_replier)
      : payload_(zbytes_or_null(error.attr("payload"), PyOwned::make())),
        encoding_(encoding_of(error.attr("encoding"))),
        has_replier_(has_replier) {}
  z::ZBytesPtr payload() const override { return payload_; }
  z::Encoding encoding() const override { return encoding_; }
  bool has_replier() const override { return has_replier_; }

 private:
  z::ZBytesPtr payload_;
  z::Encoding encoding_;
  bool has_replier_;
};

class PyReply final : public z::Reply {
 public:
  explicit PyReply(pyb::handle reply) {
    ok_ = sample_or_null(reply.attr("ok"));
    pyb::object err = reply.attr("err");
    if (!err.is_none()) {
      // Zenoh's own time-out reply names no replier, or (made at a routing session on the way) that
      // session's routing core, entity 0.
      pyb::object replier = pyb::getattr(reply, "replier_id", pyb::none());
      const bool sent = !replier.is_none() && pyb::cast<long long>(replier.attr("eid")) != 0;
      err_ = std::make_shared<PyReplyError>(err, sent);
    }
  }
  z::SamplePtr ok() const override { return ok_; }
  z::ReplyErrorPtr err() const override { return err_; }

 private:
  z::SamplePtr ok_;
  z::ReplyErrorPtr err_;
};

// ---- channels and entities ----

template <class T>
class PyHandler final : public z::Handler<T> {
 public:
  using Convert = std::shared_ptr<T> (*)(pyb::handle item);
  PyHandler(pyb::object handler, Convert convert) : handler_(hold(std::move(handler))), convert_(convert) {}
  // The package releases the GIL while it waits.
  std::shared_ptr<T> recv() override {
    return with_gil([&] { return convert_(held(handler_).attr("recv")()); });
  }
  std::shared_ptr<T> try_recv() override {
    return with_gil([&]() -> std::shared_ptr<T> {
      pyb::object item = held(handler_).attr("try_recv")();
      if (item.is_none()) return nullptr;
      return convert_(item);
    });
  }

 private:
  std::shared_ptr<const void> handler_;
  Convert convert_;
};

std::shared_ptr<const z::Sample> convert_sample(pyb::handle item) { return std::make_shared<PySample>(item); }
std::shared_ptr<z::Query> convert_query(pyb::handle item) { return std::make_shared<PyQuery>(item); }
std::shared_ptr<const z::Reply> convert_reply(pyb::handle item) { return std::make_shared<PyReply>(item); }

// An entity whose only engine operation is undeclare.
class Declared {
 public:
  explicit Declared(pyb::object entity) : entity_(hold(std::move(entity))) {}
  void undeclare_entity() {
    with_gil([&] { held(entity_).attr("undeclare")(); });
  }
  pyb::handle entity() const { return held(entity_); }

 private:
  std::shared_ptr<const void> entity_;
};

// A call of `method` with one positional argument and the given keywords, without building a dict:
// puts run once per message.
pyb::object call_with_keywords(pyb::handle method, pyb::handle first,
                               std::initializer_list<std::pair<const char*, pyb::object>> keywords) {
  PyObject* args[4] = {nullptr, first.ptr(), nullptr, nullptr};
  pyb::object names;
  std::size_t count = 0;
  for (const auto& [name, value] : keywords) {
    if (!value) continue;
    args[2 + count++] = value.ptr();
  }
  if (count) {
    names = pyb::reinterpret_steal<pyb::object>(PyTuple_New(static_cast<Py_ssize_t>(count)));
    std::size_t i = 0;
    for (const auto& [name, value] : keywords) {
      if (!value) continue;
      PyTuple_SET_ITEM(names.ptr(), i++, pyb::str(name).release().ptr());
    }
  }
  PyObject* result = PyObject_Vectorcall(method.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         count ? names.ptr() : nullptr);
  if (result == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(result);
}

class PyPublisher final : public z::Publisher, Declared {
 public:
  explicit PyPublisher(pyb::object publisher) : Declared(publisher), put_(hold(publisher.attr("put"))) {}
  void put(const z::IntoZBytes& payload, const z::PutOptions& options) override {
    with_gil([&] {
      pyb::object data = into_zbytes_to_python(payload);
      call_with_keywords(held(put_), data,
                         {{"encoding", options.encoding ? encoding_to_python(*options.encoding) : pyb::object()},
                          {"attachment", options.attachment ? into_zbytes_to_python(*options.attachment) : pyb::object()}});
    });
  }
  void undeclare() override { undeclare_entity(); }

 private:
  std::shared_ptr<const void> put_;  // the bound method, looked up once
};

class PySubscriber final : public z::Subscriber, Declared {
 public:
  PySubscriber(pyb::object subscriber, bool ring) : Declared(subscriber) {
    if (ring) handler_ = std::make_shared<PyHandler<const z::Sample>>(subscriber.attr("handler"), &convert_sample);
  }
  z::HandlerPtr<const z::Sample> handler() const override { return handler_; }
  void undeclare() override { undeclare_entity(); }

 private:
  z::HandlerPtr<const z::Sample> handler_;
};

class PyQueryable final : public z::Queryable, Declared {
 public:
  PyQueryable(pyb::object queryable, bool channel) : Declared(queryable) {
    // Taken from the handler, not the queryable: a receiver blocked in the queryable's own recv
    // would keep it borrowed, and undeclaring it would fail.
    if (channel) handler_ = std::make_shared<PyHandler<z::Query>>(queryable.attr("handler"), &convert_query);
  }
  z::HandlerPtr<z::Query> handler() const override { return handler_; }
  void undeclare() override { undeclare_entity(); }

 private:
  z::HandlerPtr<z::Query> handler_;
};

class PyMatchingListener final : public z::MatchingListener, Declared {
 public:
  using Declared::Declared;
  void undeclare() override { undeclare_entity(); }
};

bool matching_of(pyb::handle status) {
  if (pyb::hasattr(status, "matching")) return status.attr("matching").cast<bool>();
  return PyObject_IsTrue(status.ptr()) == 1;
}

// A callable that Zenoh runs on its own thread with the GIL held. The engine function only queues or
// signals, or answers a query it refuses (it never waits for the GIL while holding a lock of its own,
// nor for anything else), so it runs without giving the GIL back. It is declared direct: the package's default runs callbacks on a Python thread of its own
// that is no daemon, and would keep the process from exiting while the entity is declared.
template <class Engine, class Convert>
pyb::object engine_callback(Engine engine, Convert convert) {
  pyb::cpp_function function([engine = std::move(engine), convert](pyb::handle item) {
    auto value = convert(item);
    engine(value);
  });
  return function;
}

class PyQuerier final : public z::Querier, Declared {
 public:
  using Declared::Declared;
  z::MatchingStatus matching_status() const override {
    return with_gil([&] { return z::MatchingStatus{matching_of(entity().attr("matching_status"))}; });
  }
  z::MatchingListenerPtr declare_matching_listener(z::MatchingCallback callback) override {
    return with_gil([&]() -> z::MatchingListenerPtr {
      pyb::object handler = engine_callback(std::move(callback),
                                            [](pyb::handle status) { return z::MatchingStatus{matching_of(status)}; });
      pyb::object listener = entity().attr("declare_matching_listener")(package().callback(handler, "indirect"_a = false));
      return std::make_shared<PyMatchingListener>(std::move(listener));
    });
  }
  void undeclare() override { undeclare_entity(); }
};

pyb::object target_of(z::QueryTarget target) {
  switch (target) {
    case z::QueryTarget::best_matching: return package().best_matching;
    case z::QueryTarget::all: return package().all;
    case z::QueryTarget::all_complete: return package().all_complete;
  }
  return package().best_matching;
}

pyb::object consolidation_of(z::ConsolidationMode mode) {
  switch (mode) {
    case z::ConsolidationMode::auto_: return package().consolidation_auto;
    case z::ConsolidationMode::none: return package().consolidation_none;
    case z::ConsolidationMode::monotonic: return package().consolidation_monotonic;
    case z::ConsolidationMode::latest: return package().consolidation_latest;
  }
  return package().consolidation_auto;
}

pyb::object priority_of(z::Priority value) {
  switch (value) {
    case z::Priority::real_time: return package().priority.attr("REAL_TIME");
    case z::Priority::interactive_high: return package().priority.attr("INTERACTIVE_HIGH");
    case z::Priority::interactive_low: return package().priority.attr("INTERACTIVE_LOW");
    case z::Priority::data_high: return package().priority.attr("DATA_HIGH");
    case z::Priority::data: return package().priority.attr("DATA");
    case z::Priority::data_low: return package().priority.attr("DATA_LOW");
    case z::Priority::background: return package().priority.attr("BACKGROUND");
  }
  return package().priority.attr("DATA");
}

pyb::object congestion_of(z::CongestionControl value) {
  switch (value) {
    case z::CongestionControl::drop: return package().drop;
    case z::CongestionControl::block: return package().block;
    case z::CongestionControl::block_first: return package().block_first;
  }
  return package().drop;
}

class PySession final : public z::Session {
 public:
  explicit PySession(pyb::handle session) : session_(hold(pyb::reinterpret_borrow<pyb::object>(session))) {}

  z::PublisherPtr declare_publisher(const std::string& key_expr, const z::PublisherOptions& options) override {
    return with_gil([&]() -> z::PublisherPtr {
      pyb::dict kwargs;
      if (options.encoding) kwargs["encoding"] = encoding_to_python(*options.encoding);
      if (options.congestion_control) kwargs["congestion_control"] = congestion_of(*options.congestion_control);
      if (options.priority) kwargs["priority"] = priority_of(*options.priority);
      if (options.express) kwargs["express"] = true;
      return std::make_shared<PyPublisher>(session().attr("declare_publisher")(py_text(key_expr), **kwargs));
    });
  }

  z::SubscriberPtr declare_subscriber(const std::string& key_expr, z::SampleCallback callback) override {
    return with_gil([&]() -> z::SubscriberPtr {
      pyb::object handler = engine_callback(std::move(callback), [](pyb::handle sample) -> z::SamplePtr {
        return std::make_shared<PySample>(sample);
      });
      pyb::object subscriber = session().attr("declare_subscriber")(py_text(key_expr),
                                                                    package().callback(handler, "indirect"_a = false));
      return std::make_shared<PySubscriber>(std::move(subscriber), false);
    });
  }

  z::SubscriberPtr declare_subscriber(const std::string& key_expr, z::RingChannel channel) override {
    return with_gil([&]() -> z::SubscriberPtr {
      pyb::object subscriber =
          session().attr("declare_subscriber")(py_text(key_expr), package().ring(channel.capacity));
      return std::make_shared<PySubscriber>(std::move(subscriber), true);
    });
  }

  z::QueryablePtr declare_queryable(const std::string& key_expr, z::FifoChannel channel) override {
    return with_gil([&]() -> z::QueryablePtr {
      return std::make_shared<PyQueryable>(
          session().attr("declare_queryable")(py_text(key_expr), package().fifo(channel.capacity)), true);
    });
  }

  z::QueryablePtr declare_queryable(const std::string& key_expr, z::QueryCallback callback) override {
    return with_gil([&]() -> z::QueryablePtr {
      // The package calls `drop` once it lets go of the callback: the end of the queryable's queries.
      pyb::cpp_function ended([callback] {
        pyb::gil_scoped_release nogil;
        callback(nullptr);
      });
      pyb::object handler = engine_callback(std::move(callback), [](pyb::handle query) -> z::QueryPtr {
        return std::make_shared<PyQuery>(query);
      });
      pyb::object queryable = session().attr("declare_queryable")(
          py_text(key_expr), package().callback(handler, ended, "indirect"_a = false));
      return std::make_shared<PyQueryable>(std::move(queryable), false);
    });
  }

  bool is_closed() const override {
    return with_gil([&] { return session().attr("is_closed")().cast<bool>(); });
  }

  z::QuerierPtr declare_querier(const std::string& key_expr, const z::QuerierOptions& options) override {
    return with_gil([&]() -> z::QuerierPtr {
      pyb::dict kwargs;
      if (options.target) kwargs["target"] = target_of(*options.target);
      return std::make_shared<PyQuerier>(session().attr("declare_querier")(py_text(key_expr), **kwargs));
    });
  }

  z::HandlerPtr<const z::Reply> get(const std::string& key_expr, z::FifoChannel channel,
                                    const z::GetOptions& options) override {
    return with_gil([&]() -> z::HandlerPtr<const z::Reply> {
      pyb::dict kwargs;
      if (options.target) kwargs["target"] = target_of(*options.target);
      if (options.consolidation) kwargs["consolidation"] = consolidation_of(*options.consolidation);
      if (options.timeout_s) kwargs["timeout"] = *options.timeout_s;
      if (options.payload) kwargs["payload"] = into_zbytes_to_python(*options.payload);
      if (options.encoding) kwargs["encoding"] = encoding_to_python(*options.encoding);
      if (options.attachment) kwargs["attachment"] = into_zbytes_to_python(*options.attachment);
      if (auto* token = dynamic_cast<PyToken*>(options.cancellation_token.get())) kwargs["cancellation_token"] = token->object();
      if (options.priority) kwargs["priority"] = priority_of(*options.priority);
      if (options.express) kwargs["express"] = true;
      pyb::object replies = session().attr("get")(py_text(key_expr), package().fifo(channel.capacity), **kwargs);
      return std::make_shared<PyHandler<const z::Reply>>(std::move(replies), &convert_reply);
    });
  }

 private:
  pyb::handle session() const { return held(session_); }
  std::shared_ptr<const void> session_;
};

}  // namespace

[[noreturn]] void throw_library_error(pyb::error_already_set& e) {
  if (!e.matches(package().zerror)) throw;
  std::string text;
  try {
    text = utf8(pyb::str(e.value()));
  } catch (pyb::error_already_set&) {
    text = "<ZError>";
  }
  z::ZError error(text, std::current_exception());
  // The caller sees the library's own object, with the text that the engine's error holds.
  if (error.message() != text) e.value().attr("args") = pyb::make_tuple(py_text(error.message()));
  throw error;
}

void install_zenoh_library() {
  if (g_package == nullptr) {
    auto* p = new Package();
    p->zenoh = pyb::module_::import("zenoh");
    p->shm = pyb::module_::import("zenoh.shm");
    p->handlers = p->zenoh.attr("handlers");
    p->zerror = p->zenoh.attr("ZError");
    p->zbytes = p->zenoh.attr("ZBytes");
    p->encoding_class = p->zenoh.attr("Encoding");
    p->put_kind = p->zenoh.attr("SampleKind").attr("PUT");
    p->fifo = p->handlers.attr("FifoChannel");
    p->ring = p->handlers.attr("RingChannel");
    p->callback = p->handlers.attr("Callback");
    pyb::object target = p->zenoh.attr("QueryTarget");
    p->best_matching = target.attr("BEST_MATCHING");
    p->all = target.attr("ALL");
    p->all_complete = target.attr("ALL_COMPLETE");
    pyb::object consolidation = p->zenoh.attr("ConsolidationMode");
    p->consolidation_auto = consolidation.attr("AUTO");
    p->consolidation_none = consolidation.attr("NONE");
    p->consolidation_monotonic = consolidation.attr("MONOTONIC");
    p->consolidation_latest = consolidation.attr("LATEST");
    p->priority = p->zenoh.attr("Priority");
    pyb::object congestion = p->zenoh.attr("CongestionControl");
    p->drop = congestion.attr("DROP");
    p->block = congestion.attr("BLOCK");
    p->block_first = congestion.attr("BLOCK_FIRST");
    p->gc_policy = p->shm.attr("GarbageCollect");
    p->just_alloc = p->shm.attr("JustAlloc");
    p->cancellation_token = p->zenoh.attr("CancellationToken");
    p->shm_provider = p->shm.attr("ShmProvider");
    p->protobuf = p->encoding_class.attr("APPLICATION_PROTOBUF");
    p->octet_stream = p->encoding_class.attr("APPLICATION_OCTET_STREAM");
    p->text_plain = p->encoding_class.attr("TEXT_PLAIN");
    p->zenoh_bytes = p->encoding_class.attr("ZENOH_BYTES");
    g_package = p;
  }
  z::set_library(std::make_shared<PyLibrary>());
}

z::SessionPtr session_from_python(pyb::handle session) {
  z::SessionPtr native;
  if (native_session_from_python(session, native)) return native;
  return std::make_shared<PySession>(session);
}

pyb::handle zerror_class() { return package().zerror; }

pyb::object sample_to_python(const z::SamplePtr& sample) {
  if (!sample) return pyb::none();
  if (const auto* py = dynamic_cast<const PySample*>(sample.get()))
    return pyb::reinterpret_borrow<pyb::object>(py->object());
  return engine_sample_to_python(sample);
}

z::SamplePtr sample_from_python(pyb::handle sample) {
  if (z::SamplePtr engine = engine_sample_from_python(sample)) return engine;
  return std::make_shared<PySample>(sample);
}

pyb::object query_to_python(const z::QueryPtr& query) {
  if (!query) return pyb::none();
  if (const auto* py = dynamic_cast<const PyQuery*>(query.get()))
    return pyb::reinterpret_borrow<pyb::object>(py->object());
  return engine_query_to_python(query);
}

z::QueryPtr query_from_python(pyb::handle query) {
  if (z::QueryPtr engine = engine_query_from_python(query)) return engine;
  return std::make_shared<PyQuery>(query);
}

pyb::object shm_to_python(const z::ShmMutPtr& buffer) {
  if (!buffer) return pyb::none();
  if (const auto* py = dynamic_cast<const PyShmMut*>(buffer.get()))
    return pyb::reinterpret_borrow<pyb::object>(py->buffer());
  return engine_shm_to_python(buffer);
}

pyb::object encoding_to_python(const z::Encoding& encoding) {
  const Package& p = package();
  if (encoding == z::Encoding::application_protobuf()) return p.protobuf;
  if (encoding == z::Encoding::application_octet_stream()) return p.octet_stream;
  if (encoding == z::Encoding::text_plain()) return p.text_plain;
  if (encoding == z::Encoding::zenoh_bytes()) return p.zenoh_bytes;
  return p.encoding_class(py_text(encoding.to_string()));
}

z::Encoding encoding_from_python(pyb::handle encoding) { return encoding_of(encoding); }

z::CongestionControl congestion_control_from_python(pyb::handle value) {
  const Package& p = package();
  if (value.equal(p.drop)) return z::CongestionControl::drop;
  if (value.equal(p.block)) return z::CongestionControl::block;
  if (value.equal(p.block_first)) return z::CongestionControl::block_first;
  throw pyb::value_error(vorn::not_a_member(std::string(pyb::repr(value)), "CongestionControl"));
}

z::IntoZBytes into_zbytes_from_python(pyb::handle payload) {
  if (z::ZBytesPtr engine = engine_bytes_from_python(payload)) return z::IntoZBytes(std::move(engine));
  if (z::ShmMutPtr engine = engine_shm_from_python(payload)) return z::IntoZBytes(std::move(engine));
  if (pyb::isinstance(payload, package().zbytes)) return z::IntoZBytes(z::ZBytesPtr(std::make_shared<PyZBytes>(payload)));
  if (pyb::isinstance(payload, package().shm.attr("ZShmMut"))) {
    // Sent as it is, so that it arrives in shared memory; its length is only known by copying it out.
    pyb::object zbytes = package().zbytes(payload);
    return z::IntoZBytes(z::ZBytesPtr(std::make_shared<PyZBytes>(zbytes)));
  }
  return z::IntoZBytes(bytes_view(payload));
}

pyb::object into_zbytes_to_python(const z::IntoZBytes& payload) {
  if (const ByteView* view = payload.bytes()) return bytes_object(*view);
  if (const MediaBufferPtr* media = payload.media()) return media_bytes(*media);
  if (const z::ShmMutPtr* shm = payload.shm()) {
    if (auto* py = dynamic_cast<PyShmMut*>(shm->get())) return py->zbytes();
    throw pyb::type_error("a native shared-memory buffer cannot be sent on a zenoh package session");
  }
  const z::ZBytesPtr& bytes = *payload.library_bytes();
  if (const auto* py = dynamic_cast<const PyZBytes*>(bytes.get())) return pyb::reinterpret_borrow<pyb::object>(py->object());
  return bytes_object(bytes->to_bytes());
}

ByteView bytes_view(pyb::handle object) {
  if (PyBytes_Check(object.ptr())) return view_of_bytes(pyb::reinterpret_borrow<pyb::object>(object));
  pyb::object copy = pyb::reinterpret_steal<pyb::object>(PyBytes_FromObject(object.ptr()));
  if (!copy) throw pyb::error_already_set();
  return view_of_bytes(std::move(copy));
}

pyb::bytes bytes_object(const ByteView& view) {
  if (const PyOwned* owned = PyOwned::of(view.owner)) {
    if (PyObject* object = owned->byte_string(view.data, view.size)) return pyb::reinterpret_borrow<pyb::bytes>(object);
  }
  return pyb::bytes(reinterpret_cast<const char*>(view.data), view.size);
}

}  // namespace vorn::py
