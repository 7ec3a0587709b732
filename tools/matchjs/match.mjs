// Plays UCI games between our engine and an opponent, checking every move with chess.js.
// Prints a summary line and exits non-zero on any illegal move, crash or time loss.
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Chess } from 'chess.js';
import { LineProcess } from './uci_process.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const games = parseInt(option('--games', '2'), 10);
const opponentName = option('--opponent', 'self');
const [baseText, incText] = option('--tc', '4+0.1').split('+');
const baseMs = Math.round(parseFloat(baseText) * 1000);
const incMs = Math.round(parseFloat(incText || '0') * 1000);
const enginePath = resolve(option('--engine', resolve(root, 'build/release/merrow')));
const threads = option('--threads', '1');
const hash = option('--hash', '16');
const maxPlies = parseInt(option('--max-plies', '240'), 10);
const verbose = args.includes('--verbose');
// Slack for process scheduling on a busy machine before a slow move counts as a time loss.
const slackMs = parseInt(option('--slack', '250'), 10);

const opponents = {
  self: { path: enginePath, options: { Hash: hash, Threads: threads } },
  stockfish: { path: '/usr/games/stockfish', options: { Hash: '16', Threads: '1', 'Skill Level': '3' } },
  toga2: { path: '/usr/games/toga2', options: { Hash: '16' } },
  gnuchess: { path: '/usr/games/gnuchess', args: ['--uci'], options: {} },
};

// A few first moves so that games between the same engines differ.
const openings = [
  [], ['e2e4'], ['d2d4'], ['c2c4'], ['g1f3'], ['e2e4', 'c7c5'], ['e2e4', 'e7e5'], ['d2d4', 'd7d5'],
  ['d2d4', 'g8f6', 'c2c4', 'e7e6'], ['e2e4', 'e7e6'], ['e2e4', 'c7c6'], ['b1c3'], ['f2f4'], ['g2g3'],
  ['e2e4', 'd7d5'], ['d2d4', 'f7f5'], ['c2c4', 'e7e5'], ['e2e4', 'g7g6'], ['b2b3'], ['e2e3'],
];

class Engine extends LineProcess {
  constructor(name, setup) {
    super(name, setup.path, setup.args || [], { verbose });
    this.setup = setup;
  }
  init() { return this.uciStart(this.setup.options); }
}

const stats = { games: 0, wins: 0, draws: 0, losses: 0, illegal: 0, crashes: 0, timeLosses: 0 };

async function playGame(index) {
  const ours = new Engine('merrow', opponents.self);
  const theirs = opponentName === 'self' ? new Engine('merrow2', opponents.self)
    : new Engine(opponentName, opponents[opponentName]);
  const oursWhite = index % 2 === 0;
  const white = oursWhite ? ours : theirs;
  const black = oursWhite ? theirs : ours;
  const chess = new Chess();
  const moves = [];
  const opening = openings[Math.floor(index / 2) % openings.length];
  for (const m of opening) {
    chess.move({ from: m.slice(0, 2), to: m.slice(2, 4) });
    moves.push(m);
  }
  const clock = { w: baseMs, b: baseMs };
  let result = null;
  let reason = '';
  try {
    await ours.init();
    await theirs.init();
    for (const e of [ours, theirs]) {
      e.send('ucinewgame');
      e.send('isready');
      await e.expect((l) => l === 'readyok', 30000);
    }
    while (!result) {
      if (chess.isGameOver()) {
        if (chess.isCheckmate()) result = chess.turn() === 'w' ? '0-1' : '1-0';
        else result = '1/2-1/2';
        reason = chess.isCheckmate() ? 'mate' : 'draw rule';
        break;
      }
      if (moves.length >= maxPlies) { result = '1/2-1/2'; reason = 'ply limit'; break; }
      const side = chess.turn();
      const engine = side === 'w' ? white : black;
      engine.send(`position startpos${moves.length ? ' moves ' + moves.join(' ') : ''}`);
      const started = Date.now();
      engine.send(`go wtime ${clock.w} btime ${clock.b} winc ${incMs} binc ${incMs}`);
      let line;
      try {
        line = await engine.expect((l) => l.startsWith('bestmove'), clock[side] + 10000);
      } catch (err) {
        if (engine === ours) stats.crashes++;
        throw err;
      }
      const used = Date.now() - started;
      clock[side] -= used;
      if (clock[side] + slackMs < 0) {
        if (engine === ours) stats.timeLosses++;
        result = side === 'w' ? '0-1' : '1-0';
        reason = `${engine.name} lost on time`;
        break;
      }
      clock[side] = Math.max(clock[side], 1) + incMs;
      const text = line.split(/\s+/)[1] || '';
      let played = null;
      if (/^[a-h][1-8][a-h][1-8][qrbn]?$/.test(text)) {
        try {
          played = chess.move({ from: text.slice(0, 2), to: text.slice(2, 4), promotion: text[4] });
        } catch { played = null; }
      }
      if (!played) {
        if (engine === ours) stats.illegal++;
        result = side === 'w' ? '0-1' : '1-0';
        reason = `${engine.name} played illegal move "${text}" in ${chess.fen()}`;
        break;
      }
      moves.push(text);
    }
  } catch (err) {
    result = 'error';
    reason = err.message;
  } finally {
    ours.close();
    theirs.close();
  }
  stats.games++;
  const ourScore = result === '1/2-1/2' ? 0.5 : result === 'error' ? null
    : (result === '1-0') === oursWhite ? 1 : 0;
  if (ourScore === 1) stats.wins++;
  else if (ourScore === 0.5) stats.draws++;
  else if (ourScore === 0) stats.losses++;
  console.log(`game ${index + 1}: ${oursWhite ? 'merrow' : theirs.name} - ${oursWhite ? theirs.name : 'merrow'}` +
    ` ${result} (${reason}, ${moves.length} plies)`);
}

for (let i = 0; i < games; i++) await playGame(i);
console.log(`${stats.games} games, +${stats.wins} =${stats.draws} -${stats.losses}, ` +
  `${stats.illegal} illegal moves, ${stats.crashes} crashes, ${stats.timeLosses} time losses`);
const failed = stats.illegal + stats.crashes + stats.timeLosses;
process.exit(failed === 0 && stats.games === games ? 0 : 1);
