//! Zenoh's own logs.

// Zenoh's own logs, as its tools take them: from RUST_LOG (for example "zenoh=info"), written to
// standard output; nothing when the variable is unset. Set up once, when the first session opens.
pub(crate) fn zenoh_logs_from_env() {
    static ONCE: std::sync::Once = std::sync::Once::new();
    ONCE.call_once(zenoh::try_init_log_from_env);
}
