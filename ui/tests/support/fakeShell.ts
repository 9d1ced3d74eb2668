// A stand-in for the desktop shell's side of the wire. It must stay
// self-contained (no imports, no outer names): page tests pass it to the
// browser as an init script through Function.toString().
//
// Fixtures map a command name to an answer {ok, value, delayMs?} or to a list
// of answers used in turn (the last one repeats). A command without a fixture
// answers null. Every call is recorded in window.__fakeShell.calls.

export interface FakeAnswer {
  ok: boolean;
  value?: unknown;
  delayMs?: number;
}

export type FakeFixtures = Record<string, FakeAnswer | FakeAnswer[]>;

export interface FakeShellControl {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  set(cmd: string, answer: FakeAnswer | FakeAnswer[]): void;
  emit(name: string, payload: unknown): void;
  names(): string[];
}

export function installFakeShell(fixtures: FakeFixtures): void {
  const w = window as unknown as {
    webkit: unknown;
    __rodazavur?: { settle(id: number, ok: boolean, value: unknown): void; event(name: string, payload: unknown): void };
    __fakeShell: FakeShellControl;
  };
  const table: Record<string, FakeAnswer[]> = {};
  const put = (cmd: string, answer: FakeAnswer | FakeAnswer[]) => {
    table[cmd] = Array.isArray(answer) ? [...answer] : [answer];
  };
  for (const cmd of Object.keys(fixtures)) put(cmd, fixtures[cmd]);
  const calls: FakeShellControl["calls"] = [];
  const next = (cmd: string): FakeAnswer => {
    const list = table[cmd];
    if (!list || list.length === 0) return { ok: true, value: null };
    return list.length > 1 ? (list.shift() as FakeAnswer) : list[0];
  };
  w.webkit = {
    messageHandlers: {
      rodazavur: {
        postMessage(text: string) {
          const message = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
          calls.push({ cmd: message.cmd, args: message.args });
          const answer = next(message.cmd);
          const settle = () => w.__rodazavur?.settle(message.id, answer.ok, answer.value ?? null);
          if (answer.delayMs) setTimeout(settle, answer.delayMs);
          else void Promise.resolve().then(settle);
        },
      },
    },
  };
  w.__fakeShell = {
    calls,
    set: put,
    emit: (name, payload) => w.__rodazavur?.event(name, payload),
    names: () => calls.map((c) => c.cmd),
  };
}
