#!/usr/bin/python3
"""Converts a TensorFlow.js layers model of the ESRGAN family to the ONNX network the vision
helper's upscale job runs: layers_to_onnx.py MODEL_JSON OUT_ONNX --range R.

Reads MODEL_JSON (the Keras topology under modelTopology and the weightsManifest) and the
weight shards it names beside it. The network takes pixel values 0..R (R is 255 for the RDN
models, 1 for RRDN), channels last. The ONNX network is NCHW with input "input" and output
"activation_out", RGB 0..1, height and width left open. Only operators OpenCV 4.6's ONNX
importer takes, at any input size, are written: Conv, Relu, Add, Concat, Mul and a one-hot
ConvTranspose that stands for depth-to-space (OpenCV bakes DepthToSpace's shapes at load).
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def read_weights(model_json):
    """Every weight of the manifest by name, in Keras layout."""
    folder = os.path.dirname(model_json)
    with open(model_json) as file:
        manifest = json.load(file)["weightsManifest"]
    weights = {}
    for group in manifest:
        data = b""
        for path in group["paths"]:
            with open(os.path.join(folder, path), "rb") as shard:
                data += shard.read()
        offset = 0
        for spec in group["weights"]:
            if spec["dtype"] != "float32" or "quantization" in spec:
                raise SystemExit(f"weight {spec['name']}: only plain float32 is read")
            count = int(np.prod(spec["shape"], dtype=np.int64))
            values = np.frombuffer(data, "<f4", count, offset).reshape(spec["shape"])
            weights[spec["name"]] = values
            offset += count * 4
    return weights


class Graph:
    def __init__(self):
        self.nodes, self.constants = [], []

    def constant(self, name, array):
        self.constants.append(numpy_helper.from_array(np.asarray(array, np.float32), name))
        return name

    def node(self, op, inputs, output, **attributes):
        self.nodes.append(helper.make_node(op, inputs, [output], name=output, **attributes))
        return output

    def conv(self, source, output, kernel, bias):
        """kernel: ONNX layout [out, in, kh, kw], odd sizes, padded to keep the size."""
        kh, kw = kernel.shape[2:]
        return self.node("Conv", [source, self.constant(output + "/w", kernel),
                                  self.constant(output + "/b", bias)], output,
                         kernel_shape=[kh, kw], pads=[kh // 2, kw // 2, kh // 2, kw // 2])

    def depth_to_space(self, source, output, channels, block):
        """TensorFlow's depth_to_space: channel (i * block + j) * channels + c of a pixel goes
        to row i, column j of its block in channel c; written as a stride-block ConvTranspose."""
        spread = np.zeros((block * block * channels, channels, block, block), np.float32)
        for i in range(block):
            for j in range(block):
                for c in range(channels):
                    spread[(i * block + j) * channels + c, c, i, j] = 1
        return self.node("ConvTranspose", [source, self.constant(output + "/spread", spread)],
                         output, kernel_shape=[block, block], strides=[block, block])


def keras_kernel(kernel):
    return np.transpose(kernel, (3, 2, 0, 1))


def upsampled_conv(kernel, block):
    """A same-padded convolution after nearest upsampling by `block`, as a convolution on the
    small picture whose outputs are the block's positions, in depth_to_space order."""
    size = kernel.shape[0]
    reach = size // 2
    offsets = [(i + d) // block for i in range(block) for d in range(-reach, reach + 1)]
    margin = max(-min(offsets), max(offsets))
    channels_in, channels = kernel.shape[2], kernel.shape[3]
    small = np.zeros((block * block * channels, channels_in, 2 * margin + 1, 2 * margin + 1))
    for i in range(block):
        for j in range(block):
            rows = slice((i * block + j) * channels, (i * block + j + 1) * channels)
            for dy in range(-reach, reach + 1):
                for dx in range(-reach, reach + 1):
                    y = (i + dy) // block + margin
                    x = (j + dx) // block + margin
                    small[rows, :, y, x] += kernel[dy + reach, dx + reach].T
    return small


def convert(model_json, out_path, pixel_range):
    with open(model_json) as file:
        config = json.load(file)["modelTopology"]["model_config"]["config"]
    weights = read_weights(model_json)
    layers = {layer["name"]: layer for layer in config["layers"]}
    users = {}
    for layer in config["layers"]:
        for inbound in layer["inbound_nodes"][:1]:
            for source in inbound:
                users.setdefault(source[0], []).append(layer["name"])

    graph = Graph()
    graph.constant("range", pixel_range)
    graph.constant("unrange", 1.0 / pixel_range)
    values = {}  # Keras layer name -> ONNX value
    for layer in config["layers"]:
        kind, name, options = layer["class_name"], layer["name"], layer["config"]
        sources = [values[inbound[0]] for inbound in (layer["inbound_nodes"] or [[]])[0]]
        if kind == "InputLayer":
            values[name] = graph.node("Mul", ["input", "range"], name)
        elif kind == "Conv2D":
            if options["strides"] != [1, 1] or options["dilation_rate"] != [1, 1]:
                raise SystemExit(f"{name}: only stride 1, no dilation")
            if options["padding"] != "same" and options["kernel_size"] != [1, 1]:
                raise SystemExit(f"{name}: only same padding")
            kernel, bias = weights[name + "/kernel"], weights[name + "/bias"]
            before = layers[layer["inbound_nodes"][0][0][0]]
            if before["class_name"] == "UpSampling2D":
                block = before["config"]["size"][0]
                small = graph.conv(sources[0], name + "/small", upsampled_conv(kernel, block),
                                   np.tile(bias, block * block))
                values[name] = graph.depth_to_space(small, name, kernel.shape[3], block)
            else:
                values[name] = graph.conv(sources[0], name, keras_kernel(kernel), bias)
            if options["activation"] == "relu":
                values[name] = graph.node("Relu", [values[name]], name + "/relu")
            elif options["activation"] != "linear":
                raise SystemExit(f"{name}: activation {options['activation']}")
        elif kind == "UpSampling2D":
            size = options["size"]
            if (options["interpolation"] != "nearest" or size[0] != size[1] or
                    [layers[user]["class_name"] for user in users[name]] != ["Conv2D"]):
                raise SystemExit(f"{name}: only a square nearest upsampling before one Conv2D")
            values[name] = sources[0]  # folded into the convolution after it
        elif kind == "Activation":
            if options["activation"] != "relu":
                raise SystemExit(f"{name}: activation {options['activation']}")
            values[name] = graph.node("Relu", sources, name)
        elif kind == "Add":
            total = sources[0]
            for index, source in enumerate(sources[1:]):
                total = graph.node("Add", [total, source], f"{name}/{index}")
            values[name] = total
        elif kind == "Concatenate":
            if options["axis"] not in (-1, 3):
                raise SystemExit(f"{name}: only the channel axis")
            values[name] = graph.node("Concat", sources, name, axis=1)
        elif kind == "MultiplyBeta":
            values[name] = graph.node("Mul", [sources[0], graph.constant(name + "/beta",
                                                                         options["beta"])], name)
        elif kind.startswith("PixelShuffle"):
            block = options["scale"]
            channels = layers[layer["inbound_nodes"][0][0][0]]["config"]["filters"]
            values[name] = graph.depth_to_space(sources[0], name, channels // (block * block),
                                                block)
        else:
            raise SystemExit(f"{name}: no conversion for {kind}")

    (output,) = config["output_layers"]
    graph.node("Mul", [values[output[0]], "unrange"], "activation_out")
    onnx_graph = helper.make_graph(
        graph.nodes, "enlarge",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info("activation_out", TensorProto.FLOAT,
                                       [1, 3, "bigger_height", "bigger_width"])],
        graph.constants)
    model = helper.make_model(onnx_graph, opset_imports=[helper.make_opsetid("", 11)],
                              producer_name="lumetto layers_to_onnx")
    model.ir_version = 6
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    onnx.save(model, out_path + ".part")
    os.replace(out_path + ".part", out_path)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_json")
    parser.add_argument("out_onnx")
    parser.add_argument("--range", type=float, required=True, dest="pixel_range",
                        help="the top of the network's pixel values (255 or 1)")
    arguments = parser.parse_args()
    convert(arguments.model_json, arguments.out_onnx, arguments.pixel_range)
