// Plays one game from a tablebase position: our engine (with NalimovPath set to the given table
// directory) against another UCI engine, every move checked by chess.js and every position
// answered by tbprobe. Exits 0 when our engine mates, each of its moves keeping to the table's
// shortest mate (the distance falls by one with each of its moves), so that the mate comes at
// the latest after as many moves as the table gave for the start.
//   node tb_game.mjs --engine build/merrow --tables DIR --tbprobe build/tbprobe --fen FEN
//                    [--opponent /usr/games/stockfish] [--movetime MS] [--verbose]
import { Chess } from 'chess.js';
import { LineProcess } from './uci_process.mjs';

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const enginePath = option('--engine');
const tables = option('--tables');
const tbprobePath = option('--tbprobe');
const startFen = option('--fen');
const opponentPath = option('--opponent', '/usr/games/stockfish');
const movetime = parseInt(option('--movetime', '300'), 10);
const verbose = args.includes('--verbose');
if (!enginePath || !tables || !tbprobePath || !startFen) {
  console.error('usage: tb_game.mjs --engine PATH --tables DIR --tbprobe PATH --fen FEN');
  process.exit(2);
}

async function uciEngine(name, path, options) {
  const e = new LineProcess(name, path, [], { verbose });
  await e.uciStart(options, { newGame: true });
  return e;
}

// tbprobe answers one FEN per line: "mate 7 ...", "mated 4 ...", "draw ...", "no answer ...".
const probe = new LineProcess('tbprobe', tbprobePath, [tables], { verbose });
async function tableAnswer(fen) {
  probe.send(fen);
  const line = await probe.expect((l) => /^(mate|mated|draw|no answer)/.test(l), 10000);
  const m = line.match(/^(mate|mated) (\d+)/);
  return m ? { kind: m[1], n: parseInt(m[2], 10) } : { kind: line.startsWith('draw') ? 'draw' : 'none', n: 0 };
}

let failure = null;
const chess = new Chess(startFen);
const ourColour = chess.turn();
const start = await tableAnswer(startFen);
if (start.kind !== 'mate') failure = `the start position is not a table mate (${start.kind})`;
console.log(`start: ${startFen}: table mate ${start.n}`);
const ours = await uciEngine('merrow', enginePath, { NalimovPath: tables, Hash: '16', Threads: '1' });
const theirs = await uciEngine('opponent', opponentPath, { Hash: '16', Threads: '1' });
const moves = [];
let expected = start.n;  // our mate distance before our next move
let ourMoves = 0;
try {
  while (!failure && !chess.isGameOver()) {
    const engine = chess.turn() === ourColour ? ours : theirs;
    engine.send(`position fen ${startFen}${moves.length ? ' moves ' + moves.join(' ') : ''}`);
    engine.send(`go movetime ${movetime}`);
    const line = await engine.expect((l) => l.startsWith('bestmove'), movetime + 20000);
    const text = line.split(/\s+/)[1] || '';
    let played = null;
    try {
      played = chess.move({ from: text.slice(0, 2), to: text.slice(2, 4), promotion: text[4] });
    } catch { played = null; }
    if (!played) { failure = `${engine.name} played the illegal move "${text}" in ${chess.fen()}`; break; }
    moves.push(text);
    if (engine === ours) {
      ourMoves++;
      if (chess.isCheckmate()) break;
      const after = await tableAnswer(chess.fen());
      console.log(`${ourMoves}. ${text}: opponent mated in ${after.n} (${after.kind})`);
      if (after.kind !== 'mated' || after.n !== expected - 1) {
        failure = `after ${text} the table gives ${after.kind} ${after.n}, not mated in ${expected - 1}`;
      }
    } else if (!chess.isGameOver()) {
      const now = await tableAnswer(chess.fen());
      if (now.kind !== 'mate') failure = `after the reply ${text} the table gives ${now.kind}`;
      expected = now.n;
    }
  }
} catch (err) {
  failure = err.message;
}
ours.close();
theirs.close();
probe.close();
if (!failure && !(chess.isCheckmate() && chess.turn() !== ourColour)) failure = `no mate by us: ${chess.fen()}`;
if (!failure && ourMoves > start.n) failure = `mate after ${ourMoves} moves, the table gave ${start.n}`;
console.log(failure ? `FAILED: ${failure}` : `mate by merrow after ${ourMoves} moves (table: ${start.n})`);
process.exit(failure ? 1 : 0);
