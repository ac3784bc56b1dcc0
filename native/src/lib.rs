//! The C ABI of the kit over the `zenoh` crate, as declared in native/include/vorn_zenoh.h.
//!
//! Every entry catches panics and reports failures through a thread-local text. Handles are boxed
//! Rust values; the C side only ever sees pointers to them.

#![deny(unsafe_op_in_unsafe_fn)]
// The safety contract of every entry is the header's.
#![allow(clippy::missing_safety_doc)]

use std::{
    any::Any,
    cell::RefCell,
    ffi::{c_char, c_int, c_void},
    fmt,
    panic::{catch_unwind, AssertUnwindSafe},
    ptr, slice,
    sync::{OnceLock, RwLock},
    time::Duration,
};

use zenoh::{
    bytes::{Encoding, ZBytes},
    cancellation::CancellationToken,
    matching::{MatchingListener, MatchingStatus},
    pubsub::{Publisher, Subscriber},
    qos::{CongestionControl, Priority},
    query::{ConsolidationMode, Querier, Query, QueryTarget, Queryable, Reply},
    sample::{Sample, SampleKind},
    shm::{GarbageCollect, JustAlloc, PosixShmProviderBackend, ShmProvider, ShmProviderBuilder, ZShmMut},
    Session, Wait,
};
use zenoh_buffers::{ZBuf, ZSliceBuffer};

const VZ_OK: c_int = 0;
const VZ_ERR: c_int = 1;

// ---- errors and the panic guard ----

type VzResult<T = ()> = Result<T, String>;

thread_local! {
    static LAST_ERROR: RefCell<String> = const { RefCell::new(String::new()) };
}

fn set_last_error(text: String) {
    LAST_ERROR.with(|e| *e.borrow_mut() = text);
}

fn panic_text(payload: Box<dyn Any + Send>) -> String {
    let text = if let Some(s) = payload.downcast_ref::<&str>() {
        s.to_string()
    } else if let Some(s) = payload.downcast_ref::<String>() {
        s.clone()
    } else {
        "unknown panic".to_string()
    };
    format!("panic in vorn_zenoh: {text}")
}

/// Runs a fallible entry: VZ_OK, or VZ_ERR with its text kept for vz_last_error.
fn entry(f: impl FnOnce() -> VzResult) -> c_int {
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(())) => VZ_OK,
        Ok(Err(text)) => {
            set_last_error(text);
            VZ_ERR
        }
        Err(payload) => {
            set_last_error(panic_text(payload));
            VZ_ERR
        }
    }
}

/// Runs an entry that has no error return: a panic yields `fallback` (its text is still kept).
fn quiet<T>(fallback: T, f: impl FnOnce() -> T) -> T {
    catch_unwind(AssertUnwindSafe(f)).unwrap_or_else(|payload| {
        set_last_error(panic_text(payload));
        fallback
    })
}

trait OrText<T> {
    fn or_text(self) -> VzResult<T>;
}

impl<T, E: fmt::Display> OrText<T> for Result<T, E> {
    fn or_text(self) -> VzResult<T> {
        self.map_err(|e| e.to_string())
    }
}

/// # Safety
/// `p` is null or points to a live `T`.
unsafe fn deref<'a, T>(p: *const T, what: &str) -> VzResult<&'a T> {
    unsafe { p.as_ref() }.ok_or_else(|| format!("null {what}"))
}

/// # Safety
/// `out` is null or writable.
unsafe fn put_out<T>(out: *mut *mut T, value: T) -> VzResult {
    if out.is_null() {
        return Err("null out-parameter".into());
    }
    unsafe { *out = Box::into_raw(Box::new(value)) };
    Ok(())
}

/// Hands `s` out with a terminating zero, for vz_string_drop.
///
/// # Safety
/// `text` and `len` are writable.
unsafe fn put_string(s: String, text: *mut *mut c_char, len: *mut usize) {
    let n = s.len();
    let mut owned = s.into_bytes();
    owned.push(0);
    unsafe {
        *text = Box::into_raw(owned.into_boxed_slice()).cast::<c_char>();
        *len = n;
    }
}

/// # Safety
/// `p` is null or came from Box::into_raw of a `T` and is not used again.
unsafe fn drop_handle<T>(p: *mut T) {
    if !p.is_null() {
        quiet((), || drop(unsafe { Box::from_raw(p) }));
    }
}

fn into_handle<T>(value: T) -> *mut T {
    Box::into_raw(Box::new(value))
}

// ---- texts ----

#[repr(C)]
#[derive(Clone, Copy)]
pub struct VzText {
    data: *const c_char,
    len: usize,
}

impl VzText {
    const ABSENT: VzText = VzText {
        data: ptr::null(),
        len: 0,
    };

    fn of(s: &str) -> VzText {
        VzText {
            data: s.as_ptr().cast(),
            len: s.len(),
        }
    }

    /// # Safety
    /// `data` is null or points to `len` readable bytes that outlive `'a`.
    unsafe fn get<'a>(self) -> VzResult<Option<&'a str>> {
        if self.data.is_null() {
            return Ok(None);
        }
        let bytes = unsafe { slice::from_raw_parts(self.data.cast::<u8>(), self.len) };
        std::str::from_utf8(bytes)
            .map(Some)
            .map_err(|e| format!("text is not UTF-8: {e}"))
    }

    /// # Safety
    /// As for `get`.
    unsafe fn required<'a>(self, what: &str) -> VzResult<&'a str> {
        unsafe { self.get() }?.ok_or_else(|| format!("missing {what}"))
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_last_error(text: *mut *const c_char, len: *mut usize) {
    quiet((), || {
        LAST_ERROR.with(|e| {
            let e = e.borrow();
            if !text.is_null() {
                unsafe { *text = e.as_ptr().cast() };
            }
            if !len.is_null() {
                unsafe { *len = e.len() };
            }
        })
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_string_drop(text: *mut c_char, len: usize) {
    if !text.is_null() {
        // put_string hands out len bytes and a terminating zero
        quiet((), || {
            drop(unsafe { Box::from_raw(ptr::slice_from_raw_parts_mut(text.cast::<u8>(), len + 1)) })
        });
    }
}

// ---- drop hooks and callbacks ----

type DropHook = Option<unsafe extern "C" fn(*mut c_void)>;

/// A context with its drop hook: the hook runs once, when this value is dropped.
struct Release {
    context: *mut c_void,
    drop: DropHook,
}

// The C side promises that contexts and their hooks may be used from any thread.
unsafe impl Send for Release {}
unsafe impl Sync for Release {}

impl Drop for Release {
    fn drop(&mut self) {
        if let Some(hook) = self.drop.take() {
            unsafe { hook(self.context) };
        }
    }
}

/// A C callback owned by the Zenoh closure that calls it: Zenoh's drop of the closure (undeclare,
/// the end of a query, a failed declaration) runs the drop hook, after the last call.
struct CCallback<A> {
    call: unsafe extern "C" fn(*mut c_void, A),
    release: Release,
}

unsafe impl<A> Send for CCallback<A> {}
unsafe impl<A> Sync for CCallback<A> {}

impl<A> CCallback<A> {
    /// The hook is owned from here on: a missing callback still runs it.
    fn new(call: Option<unsafe extern "C" fn(*mut c_void, A)>, context: *mut c_void, drop: DropHook) -> VzResult<Self> {
        let release = Release { context, drop };
        let call = call.ok_or("null callback")?;
        Ok(CCallback { call, release })
    }

    fn invoke(&self, arg: A) {
        unsafe { (self.call)(self.release.context, arg) }
    }
}

// ---- payloads handed in ----

const VZ_PAYLOAD_NONE: c_int = 0;
const VZ_PAYLOAD_COPY: c_int = 1;
const VZ_PAYLOAD_LEND: c_int = 2;
const VZ_PAYLOAD_SHM: c_int = 3;
const VZ_PAYLOAD_BYTES: c_int = 4;

#[repr(C)]
pub struct VzPayload {
    kind: c_int,
    data: *const u8,
    len: usize,
    context: *mut c_void,
    drop: DropHook,
    shm: *mut VzShmMut,
    bytes: *const VzBytes,
}

/// A caller's buffer lent to Zenoh: read in place until Zenoh lets go of the last slice over it.
struct Lent {
    data: *const u8,
    len: usize,
    _release: Release,
}

// The lender keeps the buffer readable from any thread until its hook runs.
unsafe impl Send for Lent {}
unsafe impl Sync for Lent {}

impl fmt::Debug for Lent {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Lent").field("len", &self.len).finish()
    }
}

impl ZSliceBuffer for Lent {
    fn as_slice(&self) -> &[u8] {
        if self.len == 0 {
            &[]
        } else {
            unsafe { slice::from_raw_parts(self.data, self.len) }
        }
    }
    fn as_any(&self) -> &dyn Any {
        self
    }
    fn as_any_mut(&mut self) -> &mut dyn Any {
        self
    }
}

/// Takes a payload: LEND and SHM are consumed here whatever the outcome, so that a caller's
/// later failure still releases them (the ZBytes drops).
///
/// # Safety
/// The payload's pointers are as the header describes for its kind.
unsafe fn take_payload(p: &VzPayload) -> VzResult<Option<ZBytes>> {
    match p.kind {
        VZ_PAYLOAD_NONE => Ok(None),
        VZ_PAYLOAD_COPY => {
            if p.len == 0 {
                return Ok(Some(ZBytes::new()));
            }
            if p.data.is_null() {
                return Err("null payload data".into());
            }
            Ok(Some(ZBytes::from(
                unsafe { slice::from_raw_parts(p.data, p.len) }.to_vec(),
            )))
        }
        VZ_PAYLOAD_LEND => {
            let release = Release {
                context: p.context,
                drop: p.drop,
            };
            if p.data.is_null() && p.len != 0 {
                return Err("null payload data".into());
            }
            Ok(Some(ZBytes::from(ZBuf::from(Lent {
                data: p.data,
                len: p.len,
                _release: release,
            }))))
        }
        VZ_PAYLOAD_SHM => {
            if p.shm.is_null() {
                return Err("null shared-memory buffer".into());
            }
            let buffer = unsafe { Box::from_raw(p.shm) };
            Ok(Some(ZBytes::from(buffer.0)))
        }
        VZ_PAYLOAD_BYTES => Ok(Some(unsafe { deref(p.bytes, "payload bytes") }?.bytes.clone())),
        kind => Err(format!("unknown payload kind {kind}")),
    }
}

/// Takes a payload and an attachment together, so that both are consumed before either fails.
///
/// # Safety
/// As for `take_payload`.
unsafe fn take_payloads(payload: &VzPayload, attachment: &VzPayload) -> VzResult<(Option<ZBytes>, Option<ZBytes>)> {
    let payload = unsafe { take_payload(payload) };
    let attachment = unsafe { take_payload(attachment) };
    Ok((payload?, attachment?))
}

// The same figures as native/cpp/abi_check.cpp asserts for the header's structs.
const _: () = {
    use std::mem::{offset_of, size_of};
    const P: usize = size_of::<usize>();
    assert!(size_of::<VzText>() == 2 * P);
    assert!(size_of::<VzPayload>() == 7 * P);
    assert!(offset_of!(VzSampleInfo, payload_data) == 4 * P);
    assert!(offset_of!(VzSampleInfo, kind) == 8 * P);
    assert!(size_of::<VzSampleInfo>() == 9 * P);
    assert!(offset_of!(VzPayload, data) == P);
    assert!(offset_of!(VzPayload, bytes) == 6 * P);
    assert!(offset_of!(VzGetOptions, timeout_ms) == 8);
    assert!(offset_of!(VzGetOptions, payload) == 16);
    assert!(offset_of!(VzGetOptions, encoding) == 16 + size_of::<VzPayload>());
    assert!(offset_of!(VzGetOptions, attachment) == 16 + size_of::<VzPayload>() + size_of::<VzText>());
    assert!(offset_of!(VzGetOptions, cancellation_token) == 16 + 2 * size_of::<VzPayload>() + size_of::<VzText>());
};

// Handles are used from any thread through const pointers, where Rust cannot see it.
const _: () = {
    const fn shared<T: Send + Sync>() {}
    shared::<VzSession>();
    shared::<VzBytes>();
    shared::<VzSample>();
    shared::<VzPublisher>();
    shared::<VzSubscriber>();
    shared::<VzQueryable>();
    shared::<VzQuery>();
    shared::<VzReply>();
    shared::<VzQuerier>();
    shared::<VzMatchingListener>();
    shared::<VzCancellationToken>();
    shared::<VzShmProvider>();
    shared::<VzShmMut>();
};

// ---- bytes ----

pub struct VzBytes {
    bytes: ZBytes,
    contiguous: OnceLock<Box<[u8]>>,
}

impl VzBytes {
    fn handle(bytes: ZBytes) -> *mut VzBytes {
        into_handle(VzBytes {
            bytes,
            contiguous: OnceLock::new(),
        })
    }

    fn view(&self) -> &[u8] {
        contiguous(Some(&self.bytes), &self.contiguous)
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_len(bytes: *const VzBytes) -> usize {
    quiet(0, || unsafe { bytes.as_ref() }.map_or(0, |b| b.bytes.len()))
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_is_shm(bytes: *const VzBytes) -> bool {
    quiet(false, || {
        unsafe { bytes.as_ref() }.is_some_and(|b| b.bytes.as_shm().is_some())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_data(bytes: *const VzBytes, data: *mut *const u8, len: *mut usize) {
    quiet((), || {
        let view = unsafe { bytes.as_ref() }.map_or(&[][..], VzBytes::view);
        if !data.is_null() {
            unsafe { *data = view.as_ptr() };
        }
        if !len.is_null() {
            unsafe { *len = view.len() };
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_clone(bytes: *const VzBytes) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        unsafe { bytes.as_ref() }.map_or(ptr::null_mut(), |b| VzBytes::handle(b.bytes.clone()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_drop(bytes: *mut VzBytes) {
    unsafe { drop_handle(bytes) }
}

fn bytes_handle(bytes: Option<&ZBytes>) -> *mut VzBytes {
    bytes.map_or(ptr::null_mut(), |b| VzBytes::handle(b.clone()))
}

// ---- session ----

pub struct VzSession(Session);

fn config_of_json5(text: &str) -> VzResult<zenoh::Config> {
    if text.is_empty() {
        Ok(zenoh::Config::default())
    } else {
        zenoh::Config::from_json5(text).or_text()
    }
}

// Zenoh's own logs, as its tools take them: from RUST_LOG (for example "zenoh=info"), written to
// standard output; nothing when the variable is unset. Set up once, when the first session opens.
fn zenoh_logs_from_env() {
    static ONCE: std::sync::Once = std::sync::Once::new();
    ONCE.call_once(zenoh::try_init_log_from_env);
}

/// Refuses what this build would take and then ignore. Links it lacks are Zenoh's own refusal at
/// open already, and every other setting of the `zenoh` package's build is built in: plugins remain.
fn refuse_unbuilt(config: &zenoh::Config) -> VzResult {
    const NO_PLUGINS: &str = "this build of Zenoh loads no plugins; remove the setting, and run plugins in a Zenoh router";
    if config.get_json("plugins_loading/enabled").or_text()?.trim() == "true" {
        return Err(format!("plugins_loading/enabled: {NO_PLUGINS}"));
    }
    let plugins: serde_json::Value = serde_json::from_str(&config.get_json("plugins").or_text()?).or_text()?;
    if let Some(name) = plugins.as_object().and_then(|named| named.keys().next()) {
        return Err(format!("plugins/{name}: {NO_PLUGINS}"));
    }
    Ok(())
}

fn open_session(config: zenoh::Config) -> VzResult<Session> {
    refuse_unbuilt(&config)?;
    zenoh::open(config).wait().or_text()
}

#[no_mangle]
pub unsafe extern "C" fn vz_open(config_json5: VzText, out: *mut *mut VzSession) -> c_int {
    entry(|| {
        zenoh_logs_from_env();
        let config = config_of_json5(unsafe { config_json5.get() }?.unwrap_or(""))?;
        let session = open_session(config)?;
        unsafe { put_out(out, VzSession(session)) }
    })
}

// ---- configuration ----

pub struct VzConfig(zenoh::Config);

#[no_mangle]
pub unsafe extern "C" fn vz_config_from_json5(json5: VzText, out: *mut *mut VzConfig) -> c_int {
    entry(|| {
        let config = config_of_json5(unsafe { json5.get() }?.unwrap_or(""))?;
        unsafe { put_out(out, VzConfig(config)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_from_file(path: VzText, out: *mut *mut VzConfig) -> c_int {
    entry(|| {
        let path = unsafe { path.get() }?.ok_or("null path")?;
        // Zenoh's own text for a file it cannot open names its source line; the system's does not.
        std::fs::File::open(path).or_text()?;
        let config = zenoh::Config::from_file(path).or_text()?;
        unsafe { put_out(out, VzConfig(config)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_insert_json5(config: *mut VzConfig, key: VzText, value: VzText) -> c_int {
    entry(|| {
        let config = &mut unsafe { config.as_mut() }.ok_or("null config")?.0;
        let key = unsafe { key.get() }?.ok_or("null key")?;
        let value = unsafe { value.get() }?.ok_or("null value")?;
        config.insert_json5(key, value).or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_get_json(
    config: *const VzConfig,
    key: VzText,
    text: *mut *mut c_char,
    len: *mut usize,
) -> c_int {
    entry(|| {
        let config = &unsafe { deref(config, "config") }?.0;
        let key = unsafe { key.get() }?.ok_or("null key")?;
        if text.is_null() || len.is_null() {
            return Err("null out-parameter".into());
        }
        // The whole configuration for an empty key, as Zenoh writes it (private values left out).
        let json = if key.is_empty() {
            config.to_string()
        } else {
            config.get_json(key).or_text()?
        };
        unsafe { put_string(json, text, len) };
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_open_config(config: *const VzConfig, out: *mut *mut VzSession) -> c_int {
    entry(|| {
        zenoh_logs_from_env();
        let config = unsafe { deref(config, "config") }?.0.clone();
        let session = open_session(config)?;
        unsafe { put_out(out, VzSession(session)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_drop(config: *mut VzConfig) {
    unsafe { drop_handle(config) }
}

#[no_mangle]
pub unsafe extern "C" fn vz_close(session: *mut VzSession) -> c_int {
    entry(|| {
        let session = &unsafe { deref(session, "session") }?.0;
        if session.is_closed() {
            return Ok(());
        }
        session.close().wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_drop(session: *mut VzSession) {
    unsafe { drop_handle(session) }
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_zid(session: *const VzSession, text: *mut *mut c_char, len: *mut usize) -> c_int {
    entry(|| {
        let session = unsafe { deref(session, "session") }?;
        if text.is_null() || len.is_null() {
            return Err("null out-parameter".into());
        }
        unsafe { put_string(session.0.zid().to_string(), text, len) };
        Ok(())
    })
}

// ---- samples ----

/// The encodings the kit sends, whose texts are made once: no per-sample String for them.
fn known_encoding_text(encoding: &Encoding) -> Option<&'static str> {
    static KNOWN: OnceLock<[(Encoding, String); 4]> = OnceLock::new();
    let known = KNOWN.get_or_init(|| {
        [
            Encoding::APPLICATION_PROTOBUF,
            Encoding::APPLICATION_OCTET_STREAM,
            Encoding::ZENOH_BYTES,
            Encoding::TEXT_PLAIN,
        ]
        .map(|e| {
            let text = e.to_string();
            (e, text)
        })
    });
    known.iter().find(|(e, _)| e == encoding).map(|(_, text)| text.as_str())
}

/// One contiguous range of `bytes`, or None when they are more than one slice.
fn single_range(bytes: &ZBytes) -> Option<&[u8]> {
    let mut slices = bytes.slices();
    match (slices.next(), slices.next()) {
        (None, _) => Some(&[]),
        (Some(only), None) => Some(only),
        _ => None,
    }
}

pub struct VzSample {
    sample: Sample,
    encoding: OnceLock<String>,
    payload: OnceLock<Box<[u8]>>,
    attachment: OnceLock<Box<[u8]>>,
}

impl VzSample {
    fn handle(sample: Sample) -> *mut VzSample {
        into_handle(VzSample {
            sample,
            encoding: OnceLock::new(),
            payload: OnceLock::new(),
            attachment: OnceLock::new(),
        })
    }

    fn encoding_text(&self) -> &str {
        let encoding = self.sample.encoding();
        known_encoding_text(encoding).unwrap_or_else(|| self.encoding.get_or_init(|| encoding.to_string()))
    }

    fn info(&self) -> VzSampleInfo {
        let s = &self.sample;
        let range = |bytes: &ZBytes| single_range(bytes).map_or((ptr::null(), bytes.len()), |r| (r.as_ptr(), r.len()));
        let (payload_data, payload_len) = range(s.payload());
        let (attachment_data, attachment_len) = s.attachment().map_or((ptr::null(), 0), range);
        VzSampleInfo {
            key_expr: VzText::of(s.key_expr().as_str()),
            encoding: VzText::of(self.encoding_text()),
            payload_data,
            payload_len,
            attachment_data,
            attachment_len,
            kind: match s.kind() {
                SampleKind::Delete => 1,
                _ => 0,
            },
            payload_is_shm: s.payload().as_shm().is_some(),
            has_attachment: s.attachment().is_some(),
            attachment_is_shm: s.attachment().is_some_and(|a| a.as_shm().is_some()),
        }
    }
}

#[repr(C)]
pub struct VzSampleInfo {
    key_expr: VzText,
    encoding: VzText,
    payload_data: *const u8,
    payload_len: usize,
    attachment_data: *const u8,
    attachment_len: usize,
    kind: c_int,
    payload_is_shm: bool,
    has_attachment: bool,
    attachment_is_shm: bool,
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_read(sample: *const VzSample, info: *mut VzSampleInfo) -> c_int {
    entry(|| {
        let sample = unsafe { deref(sample, "sample") }?;
        if info.is_null() {
            return Err("null out-parameter".into());
        }
        unsafe { info.write(sample.info()) };
        Ok(())
    })
}

/// The contiguous copy of a payload or attachment of more than one slice, made once.
fn contiguous<'a>(bytes: Option<&'a ZBytes>, copy: &'a OnceLock<Box<[u8]>>) -> &'a [u8] {
    match bytes {
        None => &[],
        Some(b) => single_range(b).unwrap_or_else(|| copy.get_or_init(|| b.to_bytes().into_owned().into_boxed_slice())),
    }
}

unsafe fn write_range(range: &[u8], data: *mut *const u8, len: *mut usize) {
    if !data.is_null() {
        unsafe { *data = range.as_ptr() };
    }
    if !len.is_null() {
        unsafe { *len = range.len() };
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_payload_data(sample: *const VzSample, data: *mut *const u8, len: *mut usize) {
    quiet((), || {
        let range = unsafe { sample.as_ref() }.map_or(&[][..], |s| contiguous(Some(s.sample.payload()), &s.payload));
        unsafe { write_range(range, data, len) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_attachment_data(sample: *const VzSample, data: *mut *const u8, len: *mut usize) {
    quiet((), || {
        let range = unsafe { sample.as_ref() }.map_or(&[][..], |s| contiguous(s.sample.attachment(), &s.attachment));
        unsafe { write_range(range, data, len) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_payload(sample: *const VzSample) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { sample.as_ref() }.map(|s| s.sample.payload()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_attachment(sample: *const VzSample) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { sample.as_ref() }.and_then(|s| s.sample.attachment()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_drop(sample: *mut VzSample) {
    unsafe { drop_handle(sample) }
}

// ---- publisher ----

/// Puts share the read side; undeclare takes the publisher out under the write side.
pub struct VzPublisher(RwLock<Option<Publisher<'static>>>);

fn congestion_control(value: c_int) -> VzResult<Option<CongestionControl>> {
    match value {
        -1 => Ok(None),
        0 => Ok(Some(CongestionControl::Drop)),
        1 => Ok(Some(CongestionControl::Block)),
        2 => Ok(Some(CongestionControl::BlockFirst)),
        v => Err(format!("unknown congestion control {v}")),
    }
}

fn priority(value: c_int) -> VzResult<Option<Priority>> {
    match value {
        -1 | 0 => Ok(None),
        v => u8::try_from(v)
            .ok()
            .and_then(|v| Priority::try_from(v).ok())
            .map(Some)
            .ok_or_else(|| format!("unknown priority {v}")),
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_declare_publisher(
    session: *const VzSession,
    key_expr: VzText,
    encoding: VzText,
    congestion: c_int,
    priority_value: c_int,
    express: c_int,
    out: *mut *mut VzPublisher,
) -> c_int {
    entry(|| {
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let mut builder = session.declare_publisher(key_expr);
        if let Some(encoding) = unsafe { encoding.get() }? {
            builder = builder.encoding(Encoding::from(encoding));
        }
        if let Some(cc) = congestion_control(congestion)? {
            builder = builder.congestion_control(cc);
        }
        if let Some(p) = priority(priority_value)? {
            builder = builder.priority(p);
        }
        let publisher = builder.express(express != 0).wait().or_text()?;
        unsafe { put_out(out, VzPublisher(RwLock::new(Some(publisher)))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_publisher_put(
    publisher: *const VzPublisher,
    payload: VzPayload,
    encoding: VzText,
    attachment: VzPayload,
) -> c_int {
    entry(|| {
        let (payload, attachment) = unsafe { take_payloads(&payload, &attachment) }?;
        let publisher = unsafe { deref(publisher, "publisher") }?;
        let encoding = unsafe { encoding.get() }?;
        let guard = publisher.0.read().or_text()?;
        let publisher = guard.as_ref().ok_or("publisher undeclared")?;
        let mut builder = publisher.put(payload.unwrap_or_default()).attachment(attachment);
        if let Some(encoding) = encoding {
            builder = builder.encoding(Encoding::from(encoding));
        }
        builder.wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_publisher_undeclare(publisher: *mut VzPublisher) -> c_int {
    entry(|| {
        let publisher = unsafe { deref(publisher, "publisher") }?;
        let taken = publisher.0.write().or_text()?.take();
        match taken {
            Some(p) => p.undeclare().wait().or_text(),
            None => Ok(()),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_publisher_drop(publisher: *mut VzPublisher) {
    unsafe { drop_handle(publisher) }
}

// ---- subscriber ----

pub struct VzSubscriber(Option<Subscriber<()>>);

type SampleCallback = unsafe extern "C" fn(*mut c_void, *mut VzSample);

#[no_mangle]
pub unsafe extern "C" fn vz_declare_subscriber(
    session: *const VzSession,
    key_expr: VzText,
    callback: Option<SampleCallback>,
    context: *mut c_void,
    drop: DropHook,
    out: *mut *mut VzSubscriber,
) -> c_int {
    entry(|| {
        let callback = CCallback::new(callback, context, drop)?;
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let subscriber = session
            .declare_subscriber(key_expr)
            .callback(move |sample: Sample| callback.invoke(VzSample::handle(sample)))
            .wait()
            .or_text()?;
        unsafe { put_out(out, VzSubscriber(Some(subscriber))) }
    })
}

/// Undeclares waiting for callbacks that still run, so that none runs once this returns.
#[no_mangle]
pub unsafe extern "C" fn vz_subscriber_undeclare(subscriber: *mut VzSubscriber) -> c_int {
    entry(
        || match unsafe { subscriber.as_mut() }.ok_or("null subscriber")?.0.take() {
            Some(s) => s.undeclare().wait_callbacks().wait().or_text(),
            None => Ok(()),
        },
    )
}

#[no_mangle]
pub unsafe extern "C" fn vz_subscriber_drop(subscriber: *mut VzSubscriber) {
    unsafe { drop_handle(subscriber) }
}

// ---- queryable and queries ----

pub struct VzQueryable(Option<Queryable<()>>);

type QueryCallback = unsafe extern "C" fn(*mut c_void, *mut VzQuery);

#[no_mangle]
pub unsafe extern "C" fn vz_declare_queryable(
    session: *const VzSession,
    key_expr: VzText,
    callback: Option<QueryCallback>,
    context: *mut c_void,
    drop: DropHook,
    out: *mut *mut VzQueryable,
) -> c_int {
    entry(|| {
        let callback = CCallback::new(callback, context, drop)?;
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let queryable = session
            .declare_queryable(key_expr)
            .callback(move |query: Query| callback.invoke(VzQuery::handle(query)))
            .wait()
            .or_text()?;
        unsafe { put_out(out, VzQueryable(Some(queryable))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_queryable_undeclare(queryable: *mut VzQueryable) -> c_int {
    entry(
        || match unsafe { queryable.as_mut() }.ok_or("null queryable")?.0.take() {
            Some(q) => q.undeclare().wait_callbacks().wait().or_text(),
            None => Ok(()),
        },
    )
}

#[no_mangle]
pub unsafe extern "C" fn vz_queryable_drop(queryable: *mut VzQueryable) {
    unsafe { drop_handle(queryable) }
}

pub struct VzQuery {
    query: Query,
    encoding: OnceLock<Option<String>>,
}

impl VzQuery {
    fn handle(query: Query) -> *mut VzQuery {
        into_handle(VzQuery {
            query,
            encoding: OnceLock::new(),
        })
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_key_expr(query: *const VzQuery) -> VzText {
    quiet(VzText::ABSENT, || {
        unsafe { query.as_ref() }.map_or(VzText::ABSENT, |q| VzText::of(q.query.key_expr().as_str()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_encoding(query: *const VzQuery) -> VzText {
    quiet(VzText::ABSENT, || {
        unsafe { query.as_ref() }
            .and_then(|q| {
                q.encoding
                    .get_or_init(|| q.query.encoding().map(Encoding::to_string))
                    .as_deref()
            })
            .map_or(VzText::ABSENT, VzText::of)
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_payload(query: *const VzQuery) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { query.as_ref() }.and_then(|q| q.query.payload()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_attachment(query: *const VzQuery) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { query.as_ref() }.and_then(|q| q.query.attachment()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_reply(
    query: *const VzQuery,
    key_expr: VzText,
    payload: VzPayload,
    encoding: VzText,
    attachment: VzPayload,
) -> c_int {
    entry(|| {
        let (payload, attachment) = unsafe { take_payloads(&payload, &attachment) }?;
        let query = &unsafe { deref(query, "query") }?.query;
        // absent: the query's own key expression
        let key_expr = unsafe { key_expr.get() }?.unwrap_or_else(|| query.key_expr().as_str());
        let mut builder = query
            .reply(key_expr, payload.unwrap_or_default())
            .attachment(attachment);
        if let Some(encoding) = unsafe { encoding.get() }? {
            builder = builder.encoding(Encoding::from(encoding));
        }
        builder.wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_reply_err(query: *const VzQuery, payload: VzPayload, encoding: VzText) -> c_int {
    entry(|| {
        let payload = unsafe { take_payload(&payload) }?;
        let query = &unsafe { deref(query, "query") }?.query;
        let mut builder = query.reply_err(payload.unwrap_or_default());
        if let Some(encoding) = unsafe { encoding.get() }? {
            builder = builder.encoding(Encoding::from(encoding));
        }
        builder.wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_drop(query: *mut VzQuery) {
    unsafe { drop_handle(query) }
}

// ---- get and replies ----

type ReplyCallback = unsafe extern "C" fn(*mut c_void, *mut VzReply);

#[repr(C)]
pub struct VzGetOptions {
    target: c_int,
    consolidation: c_int,
    timeout_ms: i64,
    payload: VzPayload,
    encoding: VzText,
    attachment: VzPayload,
    cancellation_token: *const VzCancellationToken,
    priority: c_int,
    express: c_int,
}

fn query_target(value: c_int) -> VzResult<Option<QueryTarget>> {
    match value {
        -1 => Ok(None),
        0 => Ok(Some(QueryTarget::BestMatching)),
        1 => Ok(Some(QueryTarget::All)),
        2 => Ok(Some(QueryTarget::AllComplete)),
        v => Err(format!("unknown query target {v}")),
    }
}

fn consolidation(value: c_int) -> VzResult<Option<ConsolidationMode>> {
    match value {
        -1 => Ok(None),
        0 => Ok(Some(ConsolidationMode::Auto)),
        1 => Ok(Some(ConsolidationMode::None)),
        2 => Ok(Some(ConsolidationMode::Monotonic)),
        3 => Ok(Some(ConsolidationMode::Latest)),
        v => Err(format!("unknown consolidation {v}")),
    }
}

/// Zenoh owns the reply closure for the life of the query and drops it once the query has ended
/// (final replies in, time-out, cancellation, session closed); on any failure here it is dropped
/// before returning. Either way the drop hook runs exactly once.
#[no_mangle]
pub unsafe extern "C" fn vz_get(
    session: *const VzSession,
    key_expr: VzText,
    options: *const VzGetOptions,
    callback: Option<ReplyCallback>,
    context: *mut c_void,
    drop: DropHook,
) -> c_int {
    entry(|| {
        let options = unsafe { options.as_ref() };
        // payloads and the hook are all taken before anything can fail
        let taken = match options {
            Some(o) => unsafe { take_payloads(&o.payload, &o.attachment) },
            None => Ok((None, None)),
        };
        let callback = CCallback::new(callback, context, drop);
        let (payload, attachment) = taken?;
        let callback = callback?;
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?;
        let mut builder = session
            .get(key_expr)
            .callback(move |reply: Reply| callback.invoke(VzReply::handle(reply)))
            .attachment(attachment);
        if let Some(o) = options {
            if let Some(target) = query_target(o.target)? {
                builder = builder.target(target);
            }
            if let Some(mode) = consolidation(o.consolidation)? {
                builder = builder.consolidation(mode);
            }
            if o.timeout_ms >= 0 {
                builder = builder.timeout(Duration::from_millis(o.timeout_ms as u64));
            }
            if let Some(payload) = payload {
                builder = builder.payload(payload);
            }
            if let Some(encoding) = unsafe { o.encoding.get() }? {
                builder = builder.encoding(Encoding::from(encoding));
            }
            if let Some(token) = unsafe { o.cancellation_token.as_ref() } {
                builder = builder.cancellation_token(token.0.clone());
            }
            // the replies go at the query's priority and express too
            if let Some(p) = priority(o.priority)? {
                builder = builder.priority(p);
            }
            builder = builder.express(o.express != 0);
        }
        builder.wait().or_text()
    })
}

pub struct VzReply {
    reply: Reply,
    err_encoding: OnceLock<Option<String>>,
}

impl VzReply {
    fn handle(reply: Reply) -> *mut VzReply {
        into_handle(VzReply {
            reply,
            err_encoding: OnceLock::new(),
        })
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_is_ok(reply: *const VzReply) -> bool {
    quiet(false, || {
        unsafe { reply.as_ref() }.is_some_and(|r| r.reply.result().is_ok())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_sample(reply: *const VzReply) -> *mut VzSample {
    quiet(ptr::null_mut(), || {
        match unsafe { reply.as_ref() }.map(|r| r.reply.result()) {
            Some(Ok(sample)) => VzSample::handle(sample.clone()),
            _ => ptr::null_mut(),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_err_payload(reply: *const VzReply) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        match unsafe { reply.as_ref() }.map(|r| r.reply.result()) {
            Some(Err(err)) => VzBytes::handle(err.payload().clone()),
            _ => ptr::null_mut(),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_err_encoding(reply: *const VzReply) -> VzText {
    quiet(VzText::ABSENT, || {
        unsafe { reply.as_ref() }
            .and_then(|r| {
                r.err_encoding
                    .get_or_init(|| r.reply.result().err().map(|e| e.encoding().to_string()))
                    .as_deref()
            })
            .map_or(VzText::ABSENT, VzText::of)
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_has_replier(reply: *const VzReply) -> bool {
    quiet(false, || {
        // Entity 0 is the routing core of a session: a reply from it (a time-out on the way) was made
        // by Zenoh, not sent by a queryable.
        unsafe { reply.as_ref() }.is_some_and(|r| r.reply.replier_id().is_some_and(|id| id.eid() != 0))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_drop(reply: *mut VzReply) {
    unsafe { drop_handle(reply) }
}

// ---- querier and matching ----

/// Status reads and listener declarations share the read side; undeclare takes the write side.
pub struct VzQuerier(RwLock<Option<Querier<'static>>>);

pub struct VzMatchingListener(Option<MatchingListener<()>>);

type MatchingCallback = unsafe extern "C" fn(*mut c_void, bool);

#[no_mangle]
pub unsafe extern "C" fn vz_declare_querier(
    session: *const VzSession,
    key_expr: VzText,
    target: c_int,
    out: *mut *mut VzQuerier,
) -> c_int {
    entry(|| {
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let mut builder = session.declare_querier(key_expr);
        if let Some(target) = query_target(target)? {
            builder = builder.target(target);
        }
        let querier = builder.wait().or_text()?;
        unsafe { put_out(out, VzQuerier(RwLock::new(Some(querier)))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_querier_matching_status(querier: *const VzQuerier, matching: *mut bool) -> c_int {
    entry(|| {
        let querier = unsafe { deref(querier, "querier") }?;
        if matching.is_null() {
            return Err("null out-parameter".into());
        }
        let guard = querier.0.read().or_text()?;
        let status = guard
            .as_ref()
            .ok_or("querier undeclared")?
            .matching_status()
            .wait()
            .or_text()?;
        unsafe { *matching = status.matching() };
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_querier_declare_matching_listener(
    querier: *const VzQuerier,
    callback: Option<MatchingCallback>,
    context: *mut c_void,
    drop: DropHook,
    out: *mut *mut VzMatchingListener,
) -> c_int {
    entry(|| {
        let callback = CCallback::new(callback, context, drop)?;
        let querier = unsafe { deref(querier, "querier") }?;
        let guard = querier.0.read().or_text()?;
        let listener = guard
            .as_ref()
            .ok_or("querier undeclared")?
            .matching_listener()
            .callback(move |status: MatchingStatus| callback.invoke(status.matching()))
            .wait()
            .or_text()?;
        unsafe { put_out(out, VzMatchingListener(Some(listener))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_matching_listener_undeclare(listener: *mut VzMatchingListener) -> c_int {
    entry(
        || match unsafe { listener.as_mut() }.ok_or("null matching listener")?.0.take() {
            Some(l) => l.undeclare().wait_callbacks().wait().or_text(),
            None => Ok(()),
        },
    )
}

#[no_mangle]
pub unsafe extern "C" fn vz_matching_listener_drop(listener: *mut VzMatchingListener) {
    unsafe { drop_handle(listener) }
}

#[no_mangle]
pub unsafe extern "C" fn vz_querier_undeclare(querier: *mut VzQuerier) -> c_int {
    entry(|| {
        let querier = unsafe { deref(querier, "querier") }?;
        let taken = querier.0.write().or_text()?.take();
        match taken {
            Some(q) => q.undeclare().wait().or_text(),
            None => Ok(()),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_querier_drop(querier: *mut VzQuerier) {
    unsafe { drop_handle(querier) }
}

// ---- cancellation ----

pub struct VzCancellationToken(CancellationToken);

#[no_mangle]
pub extern "C" fn vz_cancellation_token_new() -> *mut VzCancellationToken {
    quiet(ptr::null_mut(), || {
        into_handle(VzCancellationToken(CancellationToken::default()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_cancellation_token_cancel(token: *const VzCancellationToken) -> c_int {
    entry(|| {
        unsafe { deref(token, "cancellation token") }?
            .0
            .cancel()
            .wait()
            .or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_cancellation_token_is_cancelled(token: *const VzCancellationToken) -> bool {
    quiet(false, || unsafe { token.as_ref() }.is_some_and(|t| t.0.is_cancelled()))
}

#[no_mangle]
pub unsafe extern "C" fn vz_cancellation_token_drop(token: *mut VzCancellationToken) {
    unsafe { drop_handle(token) }
}

// ---- shared memory ----

pub struct VzShmProvider(ShmProvider<PosixShmProviderBackend>);

pub struct VzShmMut(ZShmMut);

const VZ_ALLOC_JUST: c_int = 0;
const VZ_ALLOC_GARBAGE_COLLECT: c_int = 1;

#[no_mangle]
pub unsafe extern "C" fn vz_shm_provider_new(size: usize, out: *mut *mut VzShmProvider) -> c_int {
    entry(|| {
        let provider = ShmProviderBuilder::default_backend(size).wait().or_text()?;
        unsafe { put_out(out, VzShmProvider(provider)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_alloc(
    provider: *const VzShmProvider,
    size: usize,
    policy: c_int,
    out: *mut *mut VzShmMut,
) -> c_int {
    entry(|| {
        let provider = &unsafe { deref(provider, "shared-memory provider") }?.0;
        let alloc = provider.alloc(size);
        let buffer = match policy {
            VZ_ALLOC_JUST => alloc.with_policy::<JustAlloc>().wait(),
            VZ_ALLOC_GARBAGE_COLLECT => alloc.with_policy::<GarbageCollect>().wait(),
            p => return Err(format!("unknown allocation policy {p}")),
        }
        .map_err(|e| format!("shared-memory allocation of {size} bytes failed: {e:?}"))?;
        unsafe { put_out(out, VzShmMut(buffer)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_garbage_collect(provider: *const VzShmProvider) {
    quiet((), || {
        if let Some(p) = unsafe { provider.as_ref() } {
            p.0.garbage_collect();
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_defragment(provider: *const VzShmProvider) {
    quiet((), || {
        if let Some(p) = unsafe { provider.as_ref() } {
            p.0.defragment();
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_provider_drop(provider: *mut VzShmProvider) {
    unsafe { drop_handle(provider) }
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_data(buffer: *mut VzShmMut) -> *mut u8 {
    quiet(ptr::null_mut(), || {
        unsafe { buffer.as_mut() }.map_or(ptr::null_mut(), |b| b.0.as_mut_ptr())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_len(buffer: *const VzShmMut) -> usize {
    quiet(0, || unsafe { buffer.as_ref() }.map_or(0, |b| b.0.len()))
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_into_bytes(buffer: *mut VzShmMut, out: *mut *mut VzBytes) -> c_int {
    entry(|| {
        if buffer.is_null() {
            return Err("null shared-memory buffer".into());
        }
        let buffer = unsafe { Box::from_raw(buffer) };
        let bytes = VzBytes {
            bytes: ZBytes::from(buffer.0),
            contiguous: OnceLock::new(),
        };
        unsafe { put_out(out, bytes) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_drop(buffer: *mut VzShmMut) {
    unsafe { drop_handle(buffer) }
}
