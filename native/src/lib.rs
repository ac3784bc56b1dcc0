//! The C ABI of the kit over the `zenoh` crate, as declared in native/include/vorn_zenoh.h.
//!
//! Every entry catches panics and reports failures through a thread-local text. Handles are boxed
//! Rust values; the C side only ever sees pointers to them.
//!
//! Each entity of the header has its own module; `errors` holds the panic guard every entry runs in.

#![deny(unsafe_op_in_unsafe_fn)]
// The safety contract of every entry is the header's.
#![allow(clippy::missing_safety_doc)]

mod bytes;
mod callbacks;
mod cancellation;
mod config;
mod errors;
mod get;
mod handles;
mod logging;
mod matching;
mod options;
mod payload;
mod publisher;
mod querier;
mod query;
mod queryable;
mod reply;
mod sample;
mod session;
mod shm;
mod subscriber;
mod text;

use crate::{
    bytes::VzBytes,
    cancellation::VzCancellationToken,
    matching::VzMatchingListener,
    publisher::VzPublisher,
    querier::VzQuerier,
    query::VzQuery,
    queryable::VzQueryable,
    reply::VzReply,
    sample::VzSample,
    session::VzSession,
    shm::{VzShmMut, VzShmProvider},
    subscriber::VzSubscriber,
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
