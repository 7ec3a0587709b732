// A line-oriented child process (a UCI engine, or tbprobe): send lines, wait for a line that
// passes a test. Shared by match.mjs and tb_game.mjs.
import { spawn } from 'node:child_process';

export class LineProcess {
  // verbose: every line in and out (and the child's standard error) on this one's stderr.
  constructor(name, path, argv = [], { verbose = false } = {}) {
    this.name = name;
    this.verbose = verbose;
    this.lines = [];
    this.waiters = [];
    this.exited = false;
    this.proc = spawn(path, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
    let buffer = '';
    this.proc.stdout.on('data', (chunk) => {
      buffer += chunk.toString();
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl).replace(/\r$/, '');
        buffer = buffer.slice(nl + 1);
        if (verbose) console.error(`${this.name} > ${line}`);
        this.lines.push(line);
        this.wake();
      }
    });
    this.proc.stderr.on('data', (d) => { if (verbose) console.error(`${this.name} ! ${d}`); });
    this.proc.on('exit', (code, signal) => {
      this.exited = true;
      this.exitInfo = signal ? `signal ${signal}` : `code ${code}`;
      this.wake();
    });
    this.proc.stdin.on('error', () => {});
  }
  wake() { for (const w of this.waiters.splice(0)) w(); }
  send(line) {
    if (this.verbose) console.error(`${this.name} < ${line}`);
    if (!this.exited) this.proc.stdin.write(line + '\n');
  }
  // Waits for a line matching the test; rejects on exit or time-out.
  async expect(test, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      while (this.lines.length) {
        const line = this.lines.shift();
        if (test(line)) return line;
      }
      if (this.exited) throw new Error(`${this.name} exited (${this.exitInfo})`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.name} timed out`);
      await new Promise((res) => {
        const t = setTimeout(res, left);
        this.waiters.push(() => { clearTimeout(t); res(); });
      });
    }
  }
  // The UCI start: "uci", the options, (with newGame "ucinewgame"), and "isready" answered.
  async uciStart(options, { newGame = false } = {}) {
    this.send('uci');
    await this.expect((l) => l === 'uciok', 10000);
    for (const [k, v] of Object.entries(options)) this.send(`setoption name ${k} value ${v}`);
    if (newGame) this.send('ucinewgame');
    this.send('isready');
    await this.expect((l) => l === 'readyok', 30000);
  }
  // "quit" and the end of the input; killed when still running two seconds later.
  close() {
    this.send('quit');
    this.proc.stdin.end();
    setTimeout(() => { if (!this.exited) this.proc.kill('SIGKILL'); }, 2000);
  }
}
