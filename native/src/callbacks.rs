//! C callbacks and the drop hooks of their contexts.

use std::ffi::c_void;

use crate::errors::VzResult;

pub(crate) type DropHook = Option<unsafe extern "C" fn(*mut c_void)>;

/// A context with its drop hook: the hook runs once, when this value is dropped.
pub(crate) struct Release {
    pub(crate) context: *mut c_void,
    pub(crate) drop: DropHook,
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
pub(crate) struct CCallback<A> {
    call: unsafe extern "C" fn(*mut c_void, A),
    release: Release,
}

unsafe impl<A> Send for CCallback<A> {}
unsafe impl<A> Sync for CCallback<A> {}

impl<A> CCallback<A> {
    /// The hook is owned from here on: a missing callback still runs it.
    pub(crate) fn new(call: Option<unsafe extern "C" fn(*mut c_void, A)>, context: *mut c_void, drop: DropHook) -> VzResult<Self> {
        let release = Release { context, drop };
        let call = call.ok_or("null callback")?;
        Ok(CCallback { call, release })
    }

    pub(crate) fn invoke(&self, arg: A) {
        unsafe { (self.call)(self.release.context, arg) }
    }
}
