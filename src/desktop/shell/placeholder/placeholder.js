// The stand-in page's side of the shell wire: one command on load, its
// answer and every event shown on the page.
const pending = new Map();
let nextId = 1;

window.__rodazavur = {
  settle(id, ok, value) {
    const waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    if (ok) waiter.resolve(value);
    else waiter.reject(value);
  },
  event(name, payload) {
    const item = document.createElement("li");
    item.textContent = `${name} ${JSON.stringify(payload)}`;
    document.getElementById("events").append(item);
  },
};

export function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.rodazavur.postMessage(JSON.stringify({ id, cmd, args }));
  });
}
window.__placeholderInvoke = invoke;

const reply = document.getElementById("reply");
invoke("get_debug_seed_config", {}).then(
  (value) => { reply.textContent = `ok ${JSON.stringify(value)}`; },
  (error) => { reply.textContent = `error ${JSON.stringify(error)}`; },
);
