// Enlarges a picture with an @upscalerjs model package on TensorFlow.js's own CPU runtime,
// the reference the converted network is checked against:
//   node tfjs_enlarge.js PACKAGE IN.ppm OUT.ppm     (binary 8-bit PPMs; PACKAGE e.g.
//   @upscalerjs/esrgan-medium, its 4x model)
'use strict';
const fs = require('fs');
const path = require('path');
const tf = require('@tensorflow/tfjs');

function readPpm(file) {
  const bytes = fs.readFileSync(file);
  const header = bytes.toString('latin1', 0, 64).match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!header) throw new Error(`${file} is no 8-bit binary PPM`);
  const [text, width, height] = [header[0], Number(header[1]), Number(header[2])];
  return { width, height, pixels: bytes.subarray(text.length, text.length + width * height * 3) };
}

async function main([name, input, output]) {
  await tf.setBackend('cpu');
  const definition = require(`${name}/4x`);
  if (definition.setup) definition.setup(tf);
  // The package exports no package.json, so its folder is found where require looks.
  const folder = require.resolve.paths(name).map((dir) => path.join(dir, name))
    .find((dir) => fs.existsSync(path.join(dir, 'package.json')));
  const modelJson = path.join(folder, definition._internals.path);
  const model = JSON.parse(fs.readFileSync(modelJson, 'utf8'));
  const specs = model.weightsManifest.flatMap((group) => group.weights);
  const shards = model.weightsManifest.flatMap((group) =>
    group.paths.map((shard) => fs.readFileSync(path.join(path.dirname(modelJson), shard))));
  const data = Buffer.concat(shards);
  const network = await tf.loadLayersModel(tf.io.fromMemory({
    modelTopology: model.modelTopology,
    weightSpecs: specs,
    weightData: data.buffer.slice(data.byteOffset, data.byteOffset + data.length),
  }));

  const picture = readPpm(input);
  const top = definition.inputRange[1], outTop = definition.outputRange[1];
  const bigger = tf.tidy(() => {
    const pixels = tf.tensor4d(Float32Array.from(picture.pixels),
                               [1, picture.height, picture.width, 3]);
    const result = network.predict(pixels.mul(top / 255));
    return result.mul(255 / outTop).clipByValue(0, 255).round().toInt();
  });
  const [, height, width] = bigger.shape;
  const head = Buffer.from(`P6\n${width} ${height}\n255\n`, 'latin1');
  fs.writeFileSync(output, Buffer.concat([head, Buffer.from(Uint8Array.from(bigger.dataSync()))]));
}

main(process.argv.slice(2)).catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
